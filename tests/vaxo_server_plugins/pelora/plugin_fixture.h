/*
 * Builds a whole server in one process for each test and takes it down afterwards. SetUp fills the
 * configuration, makes the host services from it, signs a user in and calls mount, which puts a
 * fresh plug-in and app over those services. Tests then go in through client_ over the routes, or
 * store and read credentials straight in the host's integration service, both as the same client
 * and user. The authorization helpers chain: start gives a URL, state_of takes the state from it,
 * come_back returns with it.
 */
#pragma once
// The Pelora plug-in mounted as `vaxo serve` mounts it, on real host services (an SQLite store
// in a temporary folder, or PostgreSQL in a schema of its own; the in-process cache) with the
// HR service faked on loopback, a client allowed to read integrations, one user and the user's
// headers.
#include <gtest/gtest.h>
#include <soci/soci.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_server.h"
#include "support/services.h"
#include "support/signed_in_user.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/database.h"
#include "vaxo_core/host.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/pelora/plugin.h"
#include "vaxo_web/test_client.h"
#include "vaxo_server_plugins/pelora/fake_pelora.h"

namespace vaxo_test::pelora {

inline constexpr const char* kMasterKey = "pelora-master-key";
inline constexpr const char* kTenant = "acme";

class PeloraPluginFixture : public ::testing::Test {
 protected:
  // Which store: SQLite unless a derived fixture gives a PostgreSQL URL.
  virtual std::optional<std::string> postgres_base() const { return std::nullopt; }

  void SetUp() override {
    ::setenv("VAXO_WHITELISTED_KEYS", kMasterKey, 1);
    // mkdtemp writes the folder's real name over the X's in the buffer it is given, so the
    // template has to be a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-pelora-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    config_ = std::make_shared<vaxo_core::ConfigService>();
    // Asked here and not in a constructor, where a derived fixture's override would not be reached
    // yet.
    if (auto base = postgres_base()) {
      // Six random bytes make twelve hex digits, so runs sharing a database don't collide, and the
      // name needs no quoting in the SQL below.
      schema_ = "i26_pelora_" + vaxo_core::hex_encode(vaxo_core::random_bytes(6));
      soci::session admin("postgresql", vaxo_core::postgres_conninfo(*base));
      admin << "CREATE SCHEMA " + schema_;
      pg_base_ = *base;
      // The search path travels in the URL, so connections opened from it find unqualified table
      // names in this schema. A base ending in "/db" gets "?options=...", one ending in
      // "/db?sslmode=disable" gets "&options=..."; %3D is the "=" inside the option's value.
      config_->set_override("VAXO_DATABASE_URL", *base + (base->find('?') == std::string::npos ? "?" : "&") +
                                                     "options=-csearch_path%3D" + schema_);
    } else {
      config_->set_override("VAXO_DATABASE_URL", (dir_ / "vaxo.db").string());
    }
    config_->set_override("VAXO_API_URL", "https://vaxo.example.com");
    config_->set_override("PELORA_BASE_URL", pelora_.base_url());
    config_->set_override("PELORA_AUTHORIZATION_URL", pelora_.url("/oauth2/authorize"));
    config_->set_override("PELORA_CLIENT_ID", kClientId);
    config_->set_override("PELORA_CLIENT_SECRET", kClientSecret);
    // Comes after the overrides, so the services are built from a complete configuration.
    host_ = vaxo_core::make_host_services(config_, dir_);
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
    // Lets go of the services before their storage is removed: a connection still holding a lock
    // on a table would make DROP SCHEMA wait.
    host_ = {};
    ::unsetenv("VAXO_WHITELISTED_KEYS");
    if (!schema_.empty()) {
      soci::session admin("postgresql", vaxo_core::postgres_conninfo(pg_base_));
      // CASCADE takes the tables along; without it PostgreSQL refuses to drop a schema that isn't
      // empty.
      admin << "DROP SCHEMA " + schema_ + " CASCADE";
    }
    // With an error code, a folder that can't be removed doesn't throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // May be called again within a test: host_ stays, so stored integrations outlive the remount.
  void mount() {
    unmount();
    plugin_ = vaxo_server_plugins::pelora::make_pelora_plugin(host_);
    app_ = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app_);
    binding_ = vaxo_server_plugins::handler::mount_http_plugins(
        *app_, {plugin_},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    client_ = std::make_unique<vaxo_web::TestClient>(app_);
  }
  // Releases in the reverse order of mount. Resetting empty pointers does nothing, so the first
  // mount can call it too.
  void unmount() {
    client_.reset();
    binding_.reset();
    app_.reset();
    plugin_.reset();
  }

  vaxo_server_plugins::handler::ExposedDefaultHeaders exposed(std::optional<std::string> integration = std::nullopt) const {
    vaxo_server_plugins::handler::ExposedDefaultHeaders h;
    h.x_api_key = api_key_;
    h.authorization = "Bearer " + user_token_;
    h.x_vaxo_integration = std::move(integration);
    return h;
  }

  // Stores an integration of the fixture's user with the given credential text.
  vaxo_core::ThirdPartyIntegrationAuth store(const std::string& user_identifier, const std::string& auth_string,
                                             const std::string& connector = "pelora") {
    vaxo_core::ThirdPartyIntegrationAuth record;
    record.client_id = client_id_;
    record.user_id = user_id_;
    record.connector = connector;
    record.user_identifier = user_identifier;
    record.auth_string = auth_string;
    record.auth_scopes = {"all"};
    return host_.third_party_integration_service->create_integration(record);
  }
  // Looks under "pelora" only; a record stored with another connector isn't found here.
  std::optional<vaxo_core::ThirdPartyIntegrationAuth> stored(const std::string& user_identifier) {
    return host_.third_party_integration_service->get_integration(client_id_, user_id_, "pelora", user_identifier);
  }
  // A stored credential text as the plug-in writes it.
  static std::string credential_text(const std::string& access_token, const std::string& refresh_token,
                                     const std::string& tenant = kTenant) {
    return vaxo_core::python_json_dumps(
        Json{{"access_token", access_token}, {"refresh_token", refresh_token}, {"tenant", tenant}});
  }

  // Starts an authorization for the fixture's user; answers the authorization URL.
  std::string start(const std::string& callback_url = "https://app.example.com/done") {
    auto started = client_->post("/connectors/pelora/integrations",
                                 Json{{"auth_type", "oauth2"}, {"callback_url", callback_url}}, headers_);
    EXPECT_EQ(started.status, 200) << started.body;
    return started.json_body()["data"]["url"].get<std::string>();
  }
  static std::string state_of(const std::string& url) {
    // Without a "?", rfind gives npos and adding 1 wraps to 0, so the whole text is read as a
    // query.
    for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.rfind('?') + 1)))
      if (k == "state") return v;
    return {};
  }
  // Starts an authorization and comes back to the OAuth2 return with its state and `query`.
  vaxo_web::Response come_back(const std::string& query) {
    // `query` is appended as it stands, so it must be encoded already and start with "&", as in
    // "&code=abc".
    return client_->get("/connectors/pelora/success-authorize-callback?state=" +
                        vaxo_http::url_encode(state_of(start())) + query);
  }

  // Declared first and so destroyed last, after the members that may still refer to its address.
  FakeServer pelora_;
  std::filesystem::path dir_;
  std::string schema_, pg_base_;
  std::shared_ptr<vaxo_core::ConfigService> config_;
  vaxo_core::HostServices host_;
  std::string client_id_, user_id_, api_key_, user_token_;
  vaxo_web::Headers headers_;
  std::shared_ptr<vaxo_server_plugins::pelora::PeloraPlugin> plugin_;
  std::shared_ptr<vaxo_web::App> app_;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding_;
  std::unique_ptr<vaxo_web::TestClient> client_;
};

}  // namespace vaxo_test::pelora
