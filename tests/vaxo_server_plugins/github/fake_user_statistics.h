#pragma once
// GitHub's GraphQL side of the contribution statistics on loopback: a /graphql handler that
// answers the organisation node-id query and the userContributions and
// userContributionsPagination operations for any login, in the shapes GitHub's GraphQL API
// gives (contributionsCollection.<kind>ContributionsByRepository with per-repository
// contributions, totalCount and pageInfo). Every user has the same repositories; one
// repository in `paged_every` announces a second page, answered when its cursor comes back.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace vaxo_test::github {

struct ContributionsPlan {
  int repositories = 2;   // repositories per user and kind: "acme/repo-0", ...
  int items = 2;          // items on a repository's first page (and on its second page)
  int paged_every = 0;    // repository i has a second page when i % paged_every == 0; 0: none
  std::set<std::string> failing_logins;  // answered with GraphQL errors
};

namespace contributions_detail {

using Json = nlohmann::ordered_json;

inline const char* const kKinds[] = {"commit", "issue", "pullRequest", "pullRequestReview"};

inline Json repository_ref(int repository) {
  return {{"owner", {{"login", "acme"}}}, {"name", "repo-" + std::to_string(repository)}};
}

// Item n (numbers go on across pages) of a kind: issues alternate OPEN and CLOSED/COMPLETED,
// pull requests MERGED and OPEN, reviews APPROVED and CHANGES_REQUESTED with n comments.
inline Json node(const std::string& kind, int repository, int n) {
  const bool even = n % 2 == 0;
  if (kind == "commit") {
    return {{"repository", repository_ref(repository)}, {"commitCount", 1}, {"occurredAt", "2025-01-02T00:00:00Z"}};
  }
  if (kind == "issue") {
    return {{"issue",
             {{"number", n},
              {"title", "Issue " + std::to_string(n)},
              {"state", even ? "OPEN" : "CLOSED"},
              {"stateReason", even ? Json(nullptr) : Json("COMPLETED")},
              {"createdAt", "2025-01-02T00:00:00Z"}}}};
  }
  if (kind == "pullRequest") {
    return {{"pullRequest",
             {{"number", n},
              {"title", "Change " + std::to_string(n)},
              {"state", even ? "MERGED" : "OPEN"},
              {"createdAt", "2025-01-02T00:00:00Z"}}}};
  }
  return {{"pullRequest", {{"number", n}}},
          {"pullRequestReview", {{"state", even ? "APPROVED" : "CHANGES_REQUESTED"}, {"comments", {{"totalCount", n}}}}}};
}

// One repository's page of a kind: page 0 is the first, page 1 the last.
inline Json repository_item(const ContributionsPlan& plan, const std::string& kind, int repository, int page) {
  const bool paged = plan.paged_every > 0 && repository % plan.paged_every == 0;
  Json nodes = Json::array();
  for (int i = 0; i < plan.items; ++i) nodes.push_back(node(kind, repository, page * plan.items + i + 1));
  const bool more = paged && page == 0;
  Json contributions = {{"pageInfo", {{"hasNextPage", more}, {"endCursor", more ? Json("next:" + std::to_string(repository)) : Json(nullptr)}}},
                        {"nodes", std::move(nodes)}};
  if (page == 0) contributions["totalCount"] = paged ? 2 * plan.items : plan.items;
  return {{"repository", repository_ref(repository)}, {"contributions", std::move(contributions)}};
}

inline FakeResponse answer(const ContributionsPlan& plan, const RecordedRequest& request) {
  const Json body = request.json();
  const std::string query = body.value("query", "");
  const Json& variables = body["variables"];
  if (query.find("organization(login:") != std::string::npos) {
    return FakeResponse::json({{"data", {{"organization", {{"id", "O_" + variables["login"].get<std::string>()}}}}}});
  }
  const std::string login = variables.value("login", "");
  if (plan.failing_logins.count(login)) {
    Json error = {{"type", "NOT_FOUND"}, {"message", "Could not resolve to a User with the login of '" + login + "'."}};
    Json body = {{"data", {{"user", nullptr}}}};
    body["errors"] = Json::array({std::move(error)});
    return FakeResponse::json(body);
  }
  const bool further_page = query.find("userContributionsPagination") != std::string::npos;
  Json collection = Json::object();
  for (const std::string kind : kKinds) {
    const std::string field = kind + "ContributionsByRepository";
    if (query.find(field) == std::string::npos) continue;
    Json items = Json::array();
    if (further_page) {
      const std::string cursor = variables.value("fragmentCursor", "");
      items.push_back(repository_item(plan, kind, std::stoi(cursor.substr(cursor.find(':') + 1)), 1));
    } else {
      for (int r = 0; r < plan.repositories; ++r) items.push_back(repository_item(plan, kind, r, 0));
    }
    collection[field] = std::move(items);
  }
  return FakeResponse::json({{"data", {{"user", {{"contributionsCollection", std::move(collection)}}}}}});
}

}  // namespace contributions_detail

// Serves POST /graphql on `server` by `plan` (copied).
inline void serve_contributions(FakeServer& server, ContributionsPlan plan) {
  server.on("POST", "/graphql",
            [plan = std::move(plan)](const RecordedRequest& request) { return contributions_detail::answer(plan, request); });
}

}  // namespace vaxo_test::github
