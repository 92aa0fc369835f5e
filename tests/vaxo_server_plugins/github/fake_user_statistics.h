#pragma once
// GitHub's GraphQL side of the contribution statistics of many users on loopback: a /graphql
// handler that answers the organisation node-id query ("O_" + the name) and the
// userContributions and userContributionsPagination operations for any login (through
// FakeContributions), or GraphQL errors for the logins named failing. Every user has the same
// repositories; one repository in `paged_every` has a second page.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "vaxo_server_plugins/github/fake_contributions.h"

namespace vaxo_test::github {

struct ContributionsPlan {
  int repositories = 2;   // repositories per user and kind: "acme/repo-0", ...
  int items = 2;          // items on a repository's first page (and on its second page)
  int paged_every = 0;    // repository i has a second page when i % paged_every == 0; 0: none
  std::set<std::string> failing_logins;  // answered with GraphQL errors
};

namespace contributions_detail {

using Json = nlohmann::ordered_json;

// Every user's contributions by `plan`: item n of a repository (numbers go on across pages) is
// an issue OPEN (n even) or CLOSED/COMPLETED, a pull request MERGED (n even) or OPEN, a review
// APPROVED (n even) or CHANGES_REQUESTED with n comments.
inline FakeContributions contributions_of(const ContributionsPlan& plan) {
  FakeContributions user;
  user.page_size = static_cast<std::size_t>(plan.items);
  for (int r = 0; r < plan.repositories; ++r) {
    const std::string name = "acme/repo-" + std::to_string(r);
    const bool paged = plan.paged_every > 0 && r % plan.paged_every == 0;
    std::vector<Json> commits, issues, pull_requests, reviews;
    for (int n = 1; n <= (paged ? 2 : 1) * plan.items; ++n) {
      const bool even = n % 2 == 0;
      commits.push_back(commit_contribution(name));
      issues.push_back(even ? issue_contribution(n, "OPEN") : issue_contribution(n, "CLOSED", "COMPLETED"));
      pull_requests.push_back(pull_request_contribution(n, even ? "MERGED" : "OPEN"));
      reviews.push_back(review_contribution(n, even ? "APPROVED" : "CHANGES_REQUESTED", n));
    }
    user.add("commitContributionsByRepository", name, std::move(commits));
    user.add("issueContributionsByRepository", name, std::move(issues));
    user.add("pullRequestContributionsByRepository", name, std::move(pull_requests));
    user.add("pullRequestReviewContributionsByRepository", name, std::move(reviews));
  }
  return user;
}

inline FakeResponse answer(const FakeContributions& user, const std::set<std::string>& failing_logins,
                           const RecordedRequest& request) {
  const Json body = request.json();
  const std::string query = body.value("query", "");
  const Json variables = body.value("variables", Json::object());
  if (query.find("organization(login:") != std::string::npos) {
    return FakeResponse::json({{"data", {{"organization", {{"id", "O_" + variables.value("login", "")}}}}}});
  }
  const std::string login = variables.value("login", "");
  if (failing_logins.count(login)) {
    Json error = {{"type", "NOT_FOUND"}, {"message", "Could not resolve to a User with the login of '" + login + "'."}};
    Json answer = {{"data", {{"user", nullptr}}}};
    answer["errors"] = Json::array({std::move(error)});
    return FakeResponse::json(answer);
  }
  return user.answer(request);
}

}  // namespace contributions_detail

// Serves POST /graphql on `server` by `plan`.
inline void serve_contributions(FakeServer& server, const ContributionsPlan& plan) {
  server.on("POST", "/graphql",
            [user = contributions_detail::contributions_of(plan), failing = plan.failing_logins](
                const RecordedRequest& request) { return contributions_detail::answer(user, failing, request); });
}

}  // namespace vaxo_test::github
