/*
 * Sets up and takes down a complete plug-in for each test. SetUp fills the configuration, builds
 * the host services from it, signs in a user and ends with mount(), which puts the plug-in behind
 * a web app and a test client. Tests then send requests through client_, script and inspect
 * GitHub's side through github_, and look at the result in the integration store. A test that
 * replaces a service in host_ must call mount() again, because the plug-in is built from host_
 * there. A derived SetUp has to run this one first.
 */
#pragma once
// The GitHub plug-in mounted as `vaxo serve` mounts it, on real host services (SQLite store in
// a temporary folder, in-process cache) with GitHub's web and REST hosts faked on loopback, a
// client allowed to read integrations, one user and the user's headers.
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
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_web/test_client.h"

namespace vaxo_test::github {

inline constexpr const char* kMasterKey = "gh-master-key";

class GithubPluginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VAXO_WHITELISTED_KEYS", kMasterKey, 1);
    // mkdtemp writes the folder's final name over the six X's, so it needs a writable string and
    // not a temporary or a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-github-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    config_ = std::make_shared<vaxo_core::ConfigService>();
    config_->set_override("VAXO_DATABASE_URL", (dir_ / "vaxo.db").string());
    config_->set_override("VAXO_API_URL", "https://vaxo.example.com");
    config_->set_override("GITHUB_CLIENT_ID", "Iv1.client");
    config_->set_override("GITHUB_CLIENT_SECRET", "gh-client-secret");
    config_->set_override("GITHUB_API_KEY", "gh-default-token");
    config_->set_override("GITHUB_API_BASE_URL", github_.base_url());
    // One fake server plays both hosts, told apart by path. The trailing "/" is deliberate: links
    // built from this base must not contain a double slash.
    config_->set_override("GITHUB_WEB_BASE_URL", github_.base_url() + "/");
    // Comes after the overrides, since the database path is among them.
    host_ = vaxo_core::make_host_services(config_, dir_);
    // Set before the user is signed in and the plug-in is made, so both work with this cache.
    host_.cache = std::make_shared<vaxo_core::InProcessCacheService>();
    auto who = vaxo_test::sign_in_user(host_);
    client_id_ = who.client_id;
    api_key_ = who.api_key;
    user_id_ = who.user_id;
    user_token_ = who.token;
    headers_ = who.headers;
    mount();
  }
  void TearDown() override {
    // The order matters: the plug-in and app let go of the services first, then host_ releases
    // them, and the folder holding the database goes last.
    unmount();
    host_ = {};
    // These settings are held outside the fixture, so they are reset to keep them from reaching
    // the next test.
    vaxo_server_plugins::github::set_github_settings({});
    ::unsetenv("VAXO_WHITELISTED_KEYS");
    std::error_code ec;
    // With an error code the removal reports failure without throwing, so a leftover folder
    // doesn't fail the test.
    std::filesystem::remove_all(dir_, ec);
  }

  // Makes the plug-in anew from the current settings and serves it.
  void mount() {
    // Makes a repeated mount() possible. On the first call the pointers are empty and nothing
    // happens.
    unmount();
    plugin_ = vaxo_server_plugins::github::make_github_plugin(host_);
    app_ = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app_);
    binding_ = vaxo_server_plugins::handler::mount_http_plugins(
        *app_, {plugin_},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    client_ = std::make_unique<vaxo_web::TestClient>(app_);
  }
  // Releases in the reverse order of mount(), users before what they use. Resetting an empty
  // pointer does nothing, so it can be called twice.
  void unmount() {
    client_.reset();
    binding_.reset();
    app_.reset();
    plugin_.reset();
  }

  // Stores a GitHub integration of the fixture's user.
  void store(const std::string& user_identifier, const std::string& token) {
    // Writes straight to the store, which spares a test the OAuth2 flow. The scope is fixed to
    // "repo".
    vaxo_core::ThirdPartyIntegrationAuth record;
    record.client_id = client_id_;
    record.user_id = user_id_;
    record.connector = "github";
    record.user_identifier = user_identifier;
    record.auth_string = token;
    record.auth_scopes = {"repo"};
    host_.third_party_integration_service->create_integration(record);
  }
  // Empty when the fixture's user has no integration under this identifier.
  std::optional<vaxo_core::ThirdPartyIntegrationAuth> stored(const std::string& user_identifier) {
    return host_.third_party_integration_service->get_integration(client_id_, user_id_, "github", user_identifier);
  }
  std::vector<std::string> stored_identifiers() {
    std::vector<std::string> out;
    // Asks by connector alone, so the result isn't narrowed to the fixture's user.
    for (const auto& r : host_.third_party_integration_service->get_integrations_by_connector("github"))
      out.push_back(r.user_identifier);
    return out;
  }

  // Declared first and so destroyed last, after the plug-in and client that send requests to it.
  FakeServer github_;
  std::filesystem::path dir_;
  std::shared_ptr<vaxo_core::ConfigService> config_;
  vaxo_core::HostServices host_;
  std::string client_id_, user_id_, api_key_, user_token_;
  vaxo_web::Headers headers_;
  std::shared_ptr<vaxo_server_plugins::github::GithubApiPlugin> plugin_;
  std::shared_ptr<vaxo_web::App> app_;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding_;
  std::unique_ptr<vaxo_web::TestClient> client_;
};

}  // namespace vaxo_test::github
