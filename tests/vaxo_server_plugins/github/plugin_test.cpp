// The GitHub plug-in object and its router over the HTTP binding: the route table, the default
// credential and its replacement, the credential of each request, and the integration
// operations with the grant revocation before a removal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/github/plugin_fixture.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::github::kMasterKey;
namespace gh = vaxo_server_plugins::github;
namespace handler = vaxo_server_plugins::handler;

class GithubPluginTest : public vaxo_test::github::GithubPluginFixture {
 protected:
  handler::ExposedDefaultHeaders user_headers(std::optional<std::string> integration = std::nullopt) const {
    handler::ExposedDefaultHeaders h;
    h.x_api_key = api_key_;
    h.authorization = "Bearer " + user_token_;
    h.x_vaxo_integration = std::move(integration);
    return h;
  }
  static handler::ExposedDefaultHeaders master_headers(std::optional<std::string> integration = std::nullopt) {
    handler::ExposedDefaultHeaders h;
    h.x_api_key = kMasterKey;
    h.x_vaxo_integration = std::move(integration);
    return h;
  }
  gh::AuthSchemePtr credential(const handler::ExposedDefaultHeaders& h) const {
    return plugin_->routes->_get_auth_scheme(h);
  }
};

TEST_F(GithubPluginTest, RouteTableAndTheCustomConfigurationRefusal) {
  // The integration routes of the base, the route groups (issues, repositories, pull requests,
  // metrics, projects) in their order, the administrative route last: 36 routes.
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& route : plugin_->router->get_routes())
    table.emplace_back(std::string(handler::method_name(route.method)), route.path);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"POST", "/integrations"},
      {"POST", "/integrations/{user_identifier}"},
      {"DELETE", "/integrations/{user_identifier}"},
      {"GET", "/integrations/{user_identifier}"},
      {"GET", "/integration-exists"},
      {"GET", "/auth-schema"},
      {"GET", "/success-authorize-callback"},
      {"POST", "/create_issue"},
      {"POST", "/get_issue"},
      {"POST", "/list_issues"},
      {"POST", "/list_issues_comments"},
      {"POST", "/add_issue_comment"},
      {"POST", "/search_issues"},
      {"POST", "/github_search_issue"},
      {"POST", "/list_commits"},
      {"POST", "/search_commits"},
      {"POST", "/list_collaborators"},
      {"POST", "/list_releases"},
      {"POST", "/list_contributors"},
      {"POST", "/list_languages"},
      {"POST", "/search_contributions"},
      {"POST", "/list_pull_requests"},
      {"POST", "/search_pull_requests"},
      {"POST", "/get_pull"},
      {"POST", "/github_search_pr"},
      {"POST", "/get_all_contributor_commit_activity"},
      {"POST", "/get_the_last_year_of_commit_activity"},
      {"POST", "/get_weekly_commit_count"},
      {"POST", "/get_user_contribution_statistics"},
      {"POST", "/list_project_items"},
      {"POST", "/add_project_item"},
      {"POST", "/get_project_item"},
      {"POST", "/update_project_item"},
      {"POST", "/list_projects"},
      {"POST", "/list_project_fields"},
      {"POST", "/admin/revoke_integrations"},
  };
  EXPECT_EQ(table, expected);
  const auto admin = plugin_->router->get_routes().back().handler;
  EXPECT_EQ(admin->name(), "revoke_integrations");
  EXPECT_TRUE(handler::is_excluded_from_mcp(*admin));
  EXPECT_EQ(admin->description(),
            "Revoke all Github integrations (admin only).\n\n            Args:\n                http_headers: The "
            "HTTP headers object.\n            ");

  auto custom = client_->post("/connectors/github/integrations",
                              Json{{"auth_type", "custom"}, {"configuration", {{"a", 1}}}}, headers_);
  EXPECT_EQ(custom.status, 501) << custom.body;
  EXPECT_NE(custom.body.find("Custom configuration not supported by this plugin"), std::string::npos) << custom.body;
  auto schemes = client_->get("/connectors/github/auth-schema");
  ASSERT_EQ(schemes.status, 200) << schemes.body;
  const Json types = schemes.json_body()["data"]["supported_auth_types"];
  ASSERT_EQ(types.size(), 1u) << schemes.body;
  EXPECT_EQ(types[0]["type"], "oauth2") << schemes.body;
}

// Master keys get the plug-in's default credential (the very object stored last) whatever the
// integration header says; other callers get their named or default integration's token.
TEST_F(GithubPluginTest, CredentialOfEachCaller) {
  store("octo-one", "gho_one");
  store("octo-two", "gho_two");  // the user's default: the one stored last is selected

  const auto initial = credential(master_headers());
  EXPECT_EQ(initial->get_token(), "gh-default-token");
  EXPECT_EQ(credential(master_headers("octo-one")), initial) << "a master key ignores x-vaxo-integration";
  auto replacement = std::make_shared<vaxo_server_plugins::auth::BearerTokenAuthentication>("gho_replaced");
  plugin_->with_authentication_scheme(replacement);
  EXPECT_EQ(credential(master_headers()), replacement);

  EXPECT_EQ(credential(user_headers("octo-one"))->get_token(), "gho_one");
  const auto by_default = credential(user_headers());
  const std::string default_token = by_default->get_token();
  EXPECT_TRUE(default_token == "gho_one" || default_token == "gho_two") << default_token;
  EXPECT_NE(credential(user_headers()), by_default) << "a new credential per request";

  // No such integration: 404 naming the header's value, or "None" without the header.
  const std::pair<std::optional<std::string>, std::string> missing[] = {
      {"octo-gone", "Integration does not exist: No octo-gone account found on github. Please integrate first."},
      {std::nullopt, "Integration does not exist: No None account found on github. Please integrate first."},
  };
  host_.third_party_integration_service->delete_integration(client_id_, user_id_, "github", "octo-one");
  host_.third_party_integration_service->delete_integration(client_id_, user_id_, "github", "octo-two");
  for (const auto& [header, message] : missing) {
    try {
      credential(user_headers(header));
      ADD_FAILURE() << message;
    } catch (const vaxo_core::VaxoException& e) {
      EXPECT_EQ(e.status_code(), 404);
      EXPECT_EQ(std::string(e.what()), message);
    }
  }

  // Only a whole, exact entry is a master key (an empty one never is, even beside empty
  // entries of the setting); the others go on to the client lookup, which refuses them.
  ::setenv("VAXO_WHITELISTED_KEYS", " , gh-master-key ,", 1);
  EXPECT_EQ(credential(master_headers()), replacement);
  for (const char* key : {"GH-MASTER-KEY", "", "gh-master-key ", "gh-master"}) {
    handler::ExposedDefaultHeaders other;
    other.x_api_key = key;
    EXPECT_THROW(credential(other), vaxo_core::InvalidClientException) << "'" << key << "'";
  }
}

// Without GITHUB_API_KEY the plug-in starts, and master-key requests are refused with 503
// before anything reaches GitHub; user requests still work.
TEST_F(GithubPluginTest, MasterKeyWithoutDefaultTokenIsRefusedWith503) {
  config_->set_override("GITHUB_API_KEY", "");
  mount();
  store("octo", "gho_user");
  try {
    credential(master_headers());
    ADD_FAILURE() << "no refusal";
  } catch (const vaxo_core::VaxoException& e) {
    EXPECT_EQ(e.status_code(), 503);
    EXPECT_EQ(std::string(e.what()), "GITHUB_API_KEY is not set; master-key requests have no GitHub credential");
  }
  EXPECT_EQ(credential(user_headers())->get_token(), "gho_user");
  EXPECT_TRUE(github_.requests().empty());
}

TEST_F(GithubPluginTest, ExistenceSelectionAndReading) {
  auto exists = client_->get("/connectors/github/integration-exists", headers_);
  EXPECT_EQ(exists.json_body()["data"], Json({{"has_integration", false}})) << exists.body;

  auto unknown = client_->post("/connectors/github/integrations/octo-gone", Json::object(), headers_);
  EXPECT_EQ(unknown.json_body()["data"],
            Json({{"success", false},
                  {"error", "Integration does not exist: No octo-gone account found on github. Please integrate "
                            "first."}}))
      << unknown.body;

  store("octo", "gho_user");
  EXPECT_EQ(client_->post("/connectors/github/integrations/octo", Json::object(), headers_).json_body()["data"],
            Json({{"success", true}}));
  auto read = client_->get("/connectors/github/integrations/octo", headers_);
  EXPECT_EQ(read.json_body()["data"]["user_identifier"], "octo") << read.body;

  // A client without the right to read integrations is refused even though the record exists.
  auto other = host_.client_aware_service->create_client("plain", false);
  auto user = host_.user_service->create_user(other.api_key, "joe@example.com");
  vaxo_web::Headers plain = {{"X-Api-Key", other.api_key},
                             {"Authorization", "Bearer " + host_.token_service->create_token(user).token}};
  EXPECT_EQ(client_->get("/connectors/github/integrations/octo", plain).json_body()["data"],
            Json({{"success", false}, {"error", "Client is not authorized to get integrations"}}));
}

// A removal revokes the grant first; only a revocation GitHub confirmed (or a grant it no
// longer knows, 404) lets the record go.
TEST_F(GithubPluginTest, RemovalRevokesThenDeletesAndKeepsTheRecordWhenRevocationFails) {
  const struct {
    FakeResponse answer;
    bool deleted;
  } cases[] = {
      {FakeResponse::status_only(204), true},
      {FakeResponse::json({{"message", "Not Found"}}, 404), true},
      {FakeResponse::json({{"message", "Bad credentials"}}, 401), false},
      {FakeResponse::json({{"message", "Validation Failed"}}, 422), false},
      {FakeResponse::json({{"message", "Server Error"}}, 500), false},
      {FakeResponse::dropped(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    store("octo", "gho_user");
    github_.clear_requests();
    github_.on("DELETE", "/applications/Iv1.client/grant", c.answer);

    auto removed = client_->delete_("/connectors/github/integrations/octo", headers_);
    ASSERT_EQ(removed.status, 200) << removed.body;
    const Json data = removed.json_body()["data"];
    EXPECT_EQ(data["success"], c.deleted) << removed.body;
    EXPECT_EQ(stored("octo").has_value(), !c.deleted);
    if (!c.deleted) {
      EXPECT_FALSE(data["error"].get<std::string>().empty());
      EXPECT_EQ(removed.body.find("gh-client-secret"), std::string::npos);
      EXPECT_EQ(removed.body.find("gho_user"), std::string::npos);
      host_.third_party_integration_service->delete_integration(client_id_, user_id_, "github", "octo");
    }
    const auto calls = github_.requests_to("/applications/Iv1.client/grant");
    ASSERT_FALSE(calls.empty());  // a dropped call may be sent twice
    EXPECT_EQ(calls[0].json(), Json({{"access_token", "gho_user"}}));
  }

  // An identifier the store does not hold: the not-found message, and nothing sent to GitHub.
  github_.clear_requests();
  auto gone = client_->delete_("/connectors/github/integrations/octo-gone", headers_);
  EXPECT_EQ(gone.json_body()["data"]["error"],
            "Integration does not exist: No octo-gone account found on github. Please integrate first.");
  EXPECT_TRUE(github_.requests().empty());
}

}  // namespace
