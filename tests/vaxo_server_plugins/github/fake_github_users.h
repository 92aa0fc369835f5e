#pragma once
// GitHub users and an organisation's members on loopback for the contributor-search tests: the
// default organisation renamed "acme", unknown users answered 404 as GitHub does, profiles with
// a display name (or none) and a member listing served page by page.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/constant.h"

namespace vaxo_test::github {

class FakeGithubUsers {
 public:
  FakeGithubUsers() {
    auto settings = *vaxo_server_plugins::github::github_settings();
    settings.default_owner = "acme";
    vaxo_server_plugins::github::set_github_settings(settings);
    server.on("GET", "/users/", FakeResponse::json({{"message", "Not Found"}}, 404), Match::prefix);
    server.on("GET", "/orgs/acme", FakeResponse::json({{"login", "acme"}, {"id", 9}}));
    members(nlohmann::ordered_json::array());
  }

  // GET /users/{path_login} answers {"login": login, "name": name}; `path_login` is the segment
  // as sent (percent-encoded), the login as GitHub spells it by default.
  void user(const std::string& login, std::optional<std::string> name, std::string path_login = "") {
    nlohmann::ordered_json body = {{"login", login}, {"type", "User"}, {"name", nullptr}};
    if (name) body["name"] = *name;
    server.on("GET", "/users/" + (path_login.empty() ? login : path_login), FakeResponse::json(body));
  }
  // The members of "acme", 100 a page at most.
  void members(nlohmann::ordered_json list) {
    server.on("GET", "/orgs/acme/members", paged_list(server.base_url(), std::move(list)));
  }
  std::size_t profile_requests() const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.path.rfind("/users/", 0) == 0 ? 1 : 0;
    return n;
  }

  FakeGithub github;
  FakeServer& server = github.server;
  vaxo_server_plugins::github::client::GithubRestClient rest{"gh-token"};
};

// {"login": login} as the member listing gives it.
inline nlohmann::ordered_json member(const std::string& login) { return {{"login", login}, {"type", "User"}}; }

}  // namespace vaxo_test::github
