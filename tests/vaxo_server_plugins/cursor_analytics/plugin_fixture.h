/*
 * Builds a complete server in process for each test and takes it apart afterwards. SetUp points
 * the configuration at a fresh folder and at the fake's address, makes the host services from it,
 * signs a user in, builds the plug-in on those services and mounts it on an application that the
 * test client drives. Tests send requests through client_, look at what was kept through host_,
 * and read from cursor_ what went outward. The default replies and the signed-in user are in place
 * before a test body starts, so a test scripts only what differs.
 */
#pragma once
// The Cursor analytics plug-in mounted as `vaxo serve` mounts it, on real host services (SQLite
// store in a temporary folder, in-process cache) with the Cursor team API faked on loopback
// (both endpoints answer {"data": []} until a test scripts them), a client allowed to read
// integrations, one user and the user's headers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_server.h"
#include "support/signed_in_user.h"
#include "vaxo_core/host.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/cursor_analytics/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_web/test_client.h"

namespace vaxo_test::cursor_analytics {

using Json = nlohmann::ordered_json;

inline constexpr const char* kMasterKey = "cursor-master-key";
inline constexpr const char* kDailyUsagePath = "/teams/daily-usage-data";
inline constexpr const char* kTeamSpendPath = "/teams/spend";

class CursorPluginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VAXO_WHITELISTED_KEYS", kMasterKey, 1);
    // mkdtemp writes the chosen name over the X's, so it needs this writable string; a literal
    // could not be passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-cursor-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    config_ = std::make_shared<vaxo_core::ConfigService>();
    // Both overrides come before the host services and the plug-in are built from config_, so they
    // see the test's values whether they read them at once or later.
    config_->set_override("VAXO_DATABASE_URL", (dir_ / "vaxo.db").string());
    config_->set_override("CURSOR_API_BASE_URL", cursor_.base_url());
    cursor_.on("POST", kDailyUsagePath, FakeResponse::json(Json{{"data", Json::array()}}));
    // The spend reply names its empty list teamMemberSpend; the route tests expect it back as
    // team_member_spend.
    cursor_.on("POST", kTeamSpendPath, FakeResponse::json(Json{{"teamMemberSpend", Json::array()}}));
    host_ = vaxo_core::make_host_services(config_, dir_);
    auto who = vaxo_test::sign_in_user(host_);
    client_id_ = who.client_id;
    user_id_ = who.user_id;
    headers_ = who.headers;
    plugin_ = vaxo_server_plugins::cursor_analytics::make_cursor_analytics_plugin(host_);
    app_ = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app_);
    binding_ = vaxo_server_plugins::handler::mount_http_plugins(
        *app_, {plugin_},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    client_ = std::make_unique<vaxo_web::TestClient>(app_);
  }
  void TearDown() override {
    // Users are released before what they use: client, mounted routes, application, plug-in, then
    // the services, so that the store is let go before its folder is deleted.
    client_.reset();
    binding_.reset();
    app_.reset();
    plugin_.reset();
    host_ = {};
    ::unsetenv("VAXO_WHITELISTED_KEYS");
    // With an error code the removal reports a failure here instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Stores a configuration through the integration route; answers the route's answer.
  vaxo_web::Response configure(const Json& configuration, const vaxo_web::Headers& headers) {
    return client_->post("/connectors/cursor_analytics/integrations",
                         Json{{"auth_type", "custom"}, {"configuration", configuration}}, headers);
  }
  vaxo_web::Response configure(const std::string& api_key, const std::string& user_identifier) {
    return configure(Json{{"api_key", api_key}, {"user_identifier", user_identifier}}, headers_);
  }
  // Reads the signed-in user's record from the service itself, past the routes, so a route's
  // answer can be compared with what was kept.
  std::optional<vaxo_core::ThirdPartyIntegrationAuth> stored(const std::string& user_identifier) {
    return host_.third_party_integration_service->get_integration(client_id_, user_id_, "cursor_analytics",
                                                                  user_identifier);
  }

  FakeServer cursor_;
  std::filesystem::path dir_;
  std::shared_ptr<vaxo_core::ConfigService> config_;
  vaxo_core::HostServices host_;
  std::string client_id_, user_id_;
  vaxo_web::Headers headers_;
  std::shared_ptr<vaxo_server_plugins::cursor_analytics::CursorAnalyticsPlugin> plugin_;
  std::shared_ptr<vaxo_web::App> app_;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding_;
  std::unique_ptr<vaxo_web::TestClient> client_;
};

}  // namespace vaxo_test::cursor_analytics
