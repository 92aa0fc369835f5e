#pragma once
// GitHub on loopback for the GitHub tests and benchmarks: a FakeServer whose address the
// GitHub settings point at while the fixture lives, and canned GraphQL answers (pages of issue
// and pull-request project details with cursors, errors).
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

}  // namespace vaxo_test::github
