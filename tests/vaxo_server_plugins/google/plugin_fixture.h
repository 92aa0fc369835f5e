#pragma once
// The Google plug-in mounted as `vaxo serve` mounts it, on real host services (SQLite store in
// a temporary folder, an in-process cache that notes the OAuth2 states it stores) with Google's
// OAuth 2.0 endpoints and OAuth2 API faked on loopback, a client allowed to read integrations,
// one user and the user's headers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/signed_in_user.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/google/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_web/test_client.h"

namespace vaxo_test::google {

inline constexpr const char* kMasterKey = "google-master-key";

// The in-process cache, remembering the lifetime of each OAuth2 state it stored.
class StateTtlCache : public vaxo_core::InProcessCacheService {
 public:
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl_seconds) override {
    if (key.find("-cache-state-") != std::string::npos) state_ttls.push_back(ttl_seconds);
    vaxo_core::InProcessCacheService::set(key, value, ttl_seconds);
  }
  std::vector<std::optional<long long>> state_ttls;
};

template <class Plugin = vaxo_server_plugins::google::GoogleApiPlugin>
class GooglePluginFixtureOf : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VAXO_WHITELISTED_KEYS", kMasterKey, 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-google-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    config_ = std::make_shared<vaxo_core::ConfigService>();
    config_->set_override("VAXO_DATABASE_URL", (dir_ / "vaxo.db").string());
    config_->set_override("VAXO_API_URL", "https://vaxo.example.com");
    config_->set_override("GOOGLE_CLIENT_ID", "cid.apps.googleusercontent.com");
    config_->set_override("GOOGLE_CLIENT_SECRET", "google-client-secret");
    config_->set_override("GOOGLE_AUTH_URI", google_.url("/o/oauth2/auth"));
    config_->set_override("GOOGLE_TOKEN_URI", google_.url("/token"));
    config_->set_override("GOOGLE_REVOKE_URI", google_.url("/revoke"));
    config_->set_override("GOOGLE_OAUTH2_API_BASE_URL", google_.url("/oauth2/v2"));
    host_ = vaxo_core::make_host_services(config_, dir_);
    host_.cache = cache_ = std::make_shared<StateTtlCache>();
    auto who = vaxo_test::sign_in_user(host_);
    client_id_ = who.client_id;
    api_key_ = who.api_key;
    user_id_ = who.user_id;
    user_token_ = who.token;
    headers_ = who.headers;
    mount();
  }
  void TearDown() override {
    unmount();
    host_ = {};
    ::unsetenv("VAXO_WHITELISTED_KEYS");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Makes the plug-in anew from the current settings and serves it.
  void mount() {
    unmount();
    plugin_ = std::make_shared<Plugin>(host_);
    plugin_->setup();
    app_ = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app_);
    binding_ = vaxo_server_plugins::handler::mount_http_plugins(
        *app_, {plugin_},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    client_ = std::make_unique<vaxo_web::TestClient>(app_);
  }
  void unmount() {
    client_.reset();
    binding_.reset();
    app_.reset();
    plugin_.reset();
  }

  // The plug-in's route set's view of request headers.
  vaxo_server_plugins::handler::ExposedDefaultHeaders exposed(std::optional<std::string> integration = std::nullopt) const {
    vaxo_server_plugins::handler::ExposedDefaultHeaders h;
    h.x_api_key = api_key_;
    h.authorization = "Bearer " + user_token_;
    h.x_vaxo_integration = std::move(integration);
    return h;
  }

  // Stores an integration of the fixture's user with the given token text.
  void store(const std::string& user_identifier, const std::string& auth_string,
             const std::string& connector = "google") {
    vaxo_core::ThirdPartyIntegrationAuth record;
    record.client_id = client_id_;
    record.user_id = user_id_;
    record.connector = connector;
    record.user_identifier = user_identifier;
    record.auth_string = auth_string;
    record.auth_scopes = {"openid"};
    host_.third_party_integration_service->create_integration(record);
  }
  std::optional<vaxo_core::ThirdPartyIntegrationAuth> stored(const std::string& user_identifier,
                                                             const std::string& connector = "google") {
    return host_.third_party_integration_service->get_integration(client_id_, user_id_, connector, user_identifier);
  }

  FakeServer google_;
  std::filesystem::path dir_;
  std::shared_ptr<vaxo_core::ConfigService> config_;
  std::shared_ptr<StateTtlCache> cache_;
  vaxo_core::HostServices host_;
  std::string client_id_, user_id_, api_key_, user_token_;
  vaxo_web::Headers headers_;
  std::shared_ptr<Plugin> plugin_;
  std::shared_ptr<vaxo_web::App> app_;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding_;
  std::unique_ptr<vaxo_web::TestClient> client_;
};

using GooglePluginFixture = GooglePluginFixtureOf<>;

}  // namespace vaxo_test::google
