/*
 * Stores canned contribution nodes by GraphQL field and repository, then answers requests by
 * slicing them into cursor pages. Tests fill the store through add, with nodes usually made by the
 * free builder functions; answer picks the kinds whose field name occurs in the query text, works
 * out one offset per repository and lets item cut the page. No paging state is kept between
 * requests, because the cursor text itself carries the repository name and the next offset.
 * Nothing here locks, so finish adding before requests arrive, and keep the object alive as long
 * as a handler refers to it.
 */
#pragma once
// One GitHub user's contributions as GitHub's GraphQL contributionsCollection pages them: per
// kind (its field, "issueContributionsByRepository", ...) the repositories with their
// contribution nodes, answered `page_size` nodes per repository and page. A first-page request
// (no "fragmentCursor" variable) gets every repository of each kind the document selects, with
// totalCount; a further page gets the repository named by the cursor from the cursor's offset
// and every other repository with no nodes and no next page, as GitHub applies the one cursor
// to each repository's connection.
//
//   FakeContributions user;
//   user.add("issueContributionsByRepository", "acme/api", {issue_contribution(1)});
//   github.server.on("POST", "/graphql", [&](const RecordedRequest& r) { return user.answer(r); });
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace vaxo_test::github {

class FakeContributions {
 public:
  using Json = nlohmann::ordered_json;

  // Finds the kind by a linear scan and appends to it, or starts a new kind after the scan. Adding
  // the same full_name twice gives two separate entries, not one merged list.
  void add(std::string field, std::string full_name, std::vector<Json> nodes) {
    for (auto& [name, repositories] : kinds_) {
      if (name == field) {
        repositories.push_back({std::move(full_name), std::move(nodes)});
        return;
      }
    }
    kinds_.push_back({std::move(field), {{std::move(full_name), std::move(nodes)}}});
  }

  // A missing or null fragmentCursor counts as a first page, since only a string cursor switches
  // to further-page behaviour.
  FakeResponse answer(const RecordedRequest& request) const {
    const Json body = request.json();
    const std::string query = body.value("query", "");
    const Json variables = body.value("variables", Json::object());
    const Json cursor = variables.value("fragmentCursor", Json());
    Json collection = Json::object();
    for (const auto& [field, repositories] : kinds_) {
      if (query.find(field) == std::string::npos) continue;
      Json items = Json::array();
      for (const auto& repository : repositories) {
        std::size_t offset = 0;
        if (cursor.is_string()) {
          const std::string text = cursor.get<std::string>();
          const auto hash = text.rfind('#');
          // For "acme/api#100" the repository acme/api resumes at node 100. Any other repository
          // starts at its own end, so item finds nothing to slice and reports no next page.
          offset = text.substr(0, hash) == repository.full_name ? std::stoul(text.substr(hash + 1))
                                                                 : repository.nodes.size();
        }
        items.push_back(item(repository, offset, !cursor.is_string()));
      }
      collection[field] = std::move(items);
    }
    // A selected kind that was never added still needs its field in the answer, so it gets an
    // empty array; kinds filled above stay untouched.
    for (const std::string field : {"commitContributionsByRepository", "issueContributionsByRepository",
                                    "pullRequestContributionsByRepository",
                                    "pullRequestReviewContributionsByRepository"}) {
      if (query.find(field) != std::string::npos && !collection.contains(field)) collection[field] = Json::array();
    }
    return FakeResponse::json({{"data", {{"user", {{"contributionsCollection", collection}}}}}});
  }

  // Read on each answer. Cursors hold absolute offsets, so changing it between two requests
  // neither skips nor repeats nodes. Keep it above zero, or pages make no progress.
  std::size_t page_size = 100;

 private:
  struct Repository {
    std::string full_name;
    std::vector<Json> nodes;
  };

  // With 150 nodes and page_size 100, offset 0 yields nodes 0 to 99, hasNextPage true and a cursor
  // ending in "#100"; offset 100 yields the last 50 and hasNextPage false. An empty slice has a
  // null endCursor.
  Json item(const Repository& repository, std::size_t offset, bool first_page) const {
    const auto slash = repository.full_name.find('/');
    const std::size_t end = std::min(repository.nodes.size(), offset + page_size);
    Json nodes = Json::array();
    for (std::size_t i = offset; i < end; ++i) nodes.push_back(repository.nodes[i]);
    Json contributions = Json::object();
    if (first_page) contributions["totalCount"] = repository.nodes.size();
    contributions["pageInfo"] = {{"hasNextPage", end < repository.nodes.size()},
                                 {"endCursor", end > offset ? Json(repository.full_name + "#" + std::to_string(end))
                                                            : Json()}};
    contributions["nodes"] = std::move(nodes);
    return {{"repository",
             {{"owner", {{"login", repository.full_name.substr(0, slash)}}},
              {"name", repository.full_name.substr(slash + 1)}}},
            {"contributions", std::move(contributions)}};
  }

  // A vector of pairs keeps the kinds in the order they were first added, which is also their
  // order in the answer.
  std::vector<std::pair<std::string, std::vector<Repository>>> kinds_;
};

// The default reason becomes a JSON null, so stateReason is present even for an open issue.
inline nlohmann::ordered_json issue_contribution(int number, std::string state = "OPEN",
                                                 nlohmann::ordered_json reason = nullptr) {
  return {{"issue",
           {{"number", number},
            {"state", std::move(state)},
            {"stateReason", std::move(reason)},
            {"title", "Issue " + std::to_string(number)},
            {"createdAt", "2025-02-03T10:00:00Z"}}}};
}

inline nlohmann::ordered_json pull_request_contribution(int number, std::string state = "MERGED") {
  return {{"pullRequest",
           {{"number", number},
            {"title", "Change " + std::to_string(number)},
            {"state", std::move(state)},
            {"createdAt", "2025-02-04T09:30:00Z"}}}};
}

inline nlohmann::ordered_json review_contribution(int number, std::string state = "APPROVED", int comments = 0) {
  return {{"pullRequest", {{"number", number}}},
          {"pullRequestReview", {{"state", std::move(state)}, {"comments", {{"totalCount", comments}}}}}};
}

// The repository is repeated inside the node, and nothing checks it against the name passed to
// add. The totalCount made by item counts nodes, not commits: two nodes of count 5 give 2.
inline nlohmann::ordered_json commit_contribution(const std::string& full_name, int count = 1) {
  const auto slash = full_name.find('/');
  return {{"repository", {{"owner", {{"login", full_name.substr(0, slash)}}}, {"name", full_name.substr(slash + 1)}}},
          {"commitCount", count},
          {"occurredAt", "2025-02-05T00:00:00Z"}};
}

}  // namespace vaxo_test::github
