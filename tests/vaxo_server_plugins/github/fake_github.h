#pragma once
// GitHub on loopback for the GitHub tests and benchmarks: a FakeServer whose address the
// GitHub settings point at while the fixture lives, and canned GraphQL answers (pages of issue
// and pull-request project details with cursors, errors).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/github/constant.h"

namespace vaxo_test::github {

using Json = nlohmann::ordered_json;

class FakeGithub {
 public:
  FakeGithub() {
    vaxo_server_plugins::github::GithubSettings settings;
    settings.api_base_url = server.base_url();
    settings.graphql_url = server.url("/graphql");
    settings.graphql_timeout = std::chrono::seconds(5);
    vaxo_server_plugins::github::set_github_settings(settings);
  }
  ~FakeGithub() { vaxo_server_plugins::github::set_github_settings({}); }
  FakeGithub(const FakeGithub&) = delete;
  FakeGithub& operator=(const FakeGithub&) = delete;

  // POSTs to /graphql so far.
  std::vector<RecordedRequest> graphql_calls() const { return server.requests_to("/graphql"); }

  FakeServer server;
  vaxo_server_plugins::auth::BearerTokenAuthentication auth{"gh-token"};
};

// The operation name of a recorded GraphQL request ("Issues" for "query Issues(...").
inline std::string operation_name(const RecordedRequest& request) {
  const std::string query = request.json().value("query", "");
  auto at = query.find("query ");
  while (at != std::string::npos && at > 0 && query[at - 1] != '\n' && query[at - 1] != ' ') {
    at = query.find("query ", at + 1);
  }
  if (at == std::string::npos) return "";
  const auto start = at + 6;
  const auto end = query.find_first_of("( {\n", start);
  return query.substr(start, end - start);
}

// The text of the cursor argument `name` ("after" or "before") in the document, unescaped
// for plain cursors; none when absent.
inline std::optional<std::string> cursor_argument(const RecordedRequest& request, const std::string& name) {
  const std::string query = request.json().value("query", "");
  const auto at = query.find(name + ": \"");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + name.size() + 3;
  return query.substr(start, query.find('"', start) - start);
}

// The whole GraphQL answer {"data": {"repository": {connection: page}}}.
inline FakeResponse repository_answer(const std::string& connection, Json page) {
  return FakeResponse::json({{"data", {{"repository", {{connection, std::move(page)}}}}}});
}

inline FakeResponse graphql_errors(Json errors, Json data = nullptr) {
  Json body = Json::object();
  if (!data.is_null()) body["data"] = std::move(data);
  body["errors"] = std::move(errors);
  return FakeResponse::json(body);
}

// Nodes as GitHub's GraphQL API answers them for the fragments the queries carry.
inline Json project_node(int number) {
  return {{"id", "PVT_" + std::to_string(number)},
          {"number", number},
          {"title", "Roadmap " + std::to_string(number)},
          {"url", "https://github.com/orgs/acme/projects/" + std::to_string(number)}};
}

inline Json project_item_node(int n) {
  return {{"id", "PVTI_" + std::to_string(n)},
          {"type", "ISSUE"},
          {"createdAt", "2024-05-01T10:00:00Z"},
          {"updatedAt", "2024-05-02T11:30:00Z"},
          {"fieldValues",
           {{"nodes",
             {{{"name", "In progress"}, {"optionId", "47fc9ee4"}, {"field", {{"name", "Status"}}}},
              {{"text", "needs review"}, {"field", {{"name", "Notes"}}}},
              {{"date", "2024-06-30"}, {"field", {{"name", "Due"}}}},
              {{"number", 3}, {"field", {{"name", "Estimate"}}}},
              Json::object()}}}}};
}

// An issue or pull request node as the project-details fragments select it.
inline Json project_details_node(int number) {
  return {{"number", number},
          {"projectItems", {{"nodes", {project_item_node(number)}}}},
          {"projectsV2", {{"nodes", {project_node(1)}}}}};
}

inline Json issue_node(int number) {
  return {{"id", "I_" + std::to_string(number)},
          {"number", number},
          {"url", "https://github.com/acme/api/issues/" + std::to_string(number)},
          {"assignees", {{"nodes", {{{"login", "octocat"}}}}}},
          {"body", "Steps to reproduce"},
          {"state", "OPEN"},
          {"closedAt", nullptr},
          {"parent", nullptr},
          {"author", {{"login", "hubot"}}},
          {"createdAt", "2024-05-01T10:00:00Z"},
          {"updatedAt", "2024-05-03T08:00:00Z"},
          {"title", "Crash on start " + std::to_string(number)},
          {"comments", {{"totalCount", 2}}},
          {"labels", {{"nodes", Json::array()}}},
          {"closedByPullRequestsReferences", {{"nodes", Json::array()}}},
          {"milestone", nullptr},
          {"projectItems", {{"nodes", {project_item_node(number)}}}},
          {"projectsV2", {{"nodes", {project_node(1)}}}},
          {"repository", nullptr}};
}

inline Json pull_request_node(int number) {
  return {{"assignees", {{"nodes", Json::array()}}},
          {"author", {{"login", "hubot"}}},
          {"body", "Fixes the crash"},
          {"bodyHTML", "<p>Fixes the crash</p>"},
          {"bodyText", "Fixes the crash"},
          {"closed", false},
          {"isDraft", false},
          {"closedAt", nullptr},
          {"createdAt", "2024-05-01T10:00:00Z"},
          {"updatedAt", "2024-05-03T08:00:00Z"},
          {"mergedAt", nullptr},
          {"number", number},
          {"title", "Fix crash " + std::to_string(number)},
          {"url", "https://github.com/acme/api/pull/" + std::to_string(number)},
          {"state", "OPEN"},
          {"labels", {{"nodes", Json::array()}}},
          {"closingIssuesReferences", {{"nodes", Json::array()}}},
          {"projectItems", {{"nodes", Json::array()}}},
          {"projectsV2", {{"nodes", Json::array()}}},
          {"repository", nullptr},
          {"comments", {{"totalCount", 0}}}};
}

// Answers the project-details walk over `connection` ("issues" or "pullRequests") of `total`
// items, 100 a page, with the cursors "cursor-1", "cursor-2", ... (each page's endCursor).
inline FakeHandler project_details_pages(std::string connection, int total) {
  return [connection = std::move(connection), total](const RecordedRequest& request) {
    int page = 0;
    if (auto after = cursor_argument(request, "after")) page = std::stoi(after->substr(after->find('-') + 1));
    Json nodes = Json::array();
    for (int n = page * 100 + 1; n <= std::min(total, (page + 1) * 100); ++n) nodes.push_back(project_details_node(n));
    const bool has_next = (page + 1) * 100 < total;
    return repository_answer(connection,
                             {{"nodes", std::move(nodes)},
                              {"pageInfo", {{"hasNextPage", has_next}, {"endCursor", "cursor-" + std::to_string(page + 1)}}}});
  };
}

}  // namespace vaxo_test::github
