// The plug-in "code_interpreter" mounted as `vaxo serve` mounts it, on real host services, with
// E2B faked on loopback: which settings enable it, which caller gets the E2B credential and in
// which order the checks run, POST "/execute_code" through the envelope, and the integration
// routes it refuses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/log_capture.h"
#include "support/signed_in_user.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/host.h"
#include "vaxo_server_plugins/code_interpreter/fake_e2b.h"
#include "vaxo_server_plugins/code_interpreter/plugin.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/interface.h"
#include "vaxo_web/test_client.h"

namespace {

using vaxo_core::Json;
using namespace vaxo_test::code_interpreter;
namespace ci = vaxo_server_plugins::code_interpreter;

// Drives the code interpreter plug-in both by direct calls and through an in-process HTTP client,
// against a fake E2B and host services kept in a temporary directory. The fixture builds
// configuration, host, signed-in user and mounted app in that order, and the tests share them
// through its members. Tests that change the settings a plug-in is made from call mount() again,
// which replaces plug-in, app and client but keeps host and user. The checks then compare thrown
// errors, response bodies and the fake's counts of sandboxes made and killed.
constexpr const char* kMasterKey = "ci-master-key";
constexpr const char* kRoute = "/connectors/code_interpreter/execute_code";

// Holds one complete host and app for each test. GoogleTest makes a fresh fixture object per test,
// so settings overridden in one test do not reach the configuration of the next.
class CodeInterpreterPluginTest : public ::testing::Test {
 protected:
  // The key list is set before the host services are made and is deliberately untidy: split at
  // commas it gives " other-key ", "", "ci-master-key " and "". The master key is therefore
  // admitted only if spaces around an entry are dropped, and the blank entries must not admit an
  // empty key, which the credential test checks.
  void SetUp() override {
    ::setenv("VAXO_WHITELISTED_KEYS", (std::string(" other-key ,, ") + kMasterKey + " ,").c_str(), 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-ci-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    config_ = std::make_shared<vaxo_core::ConfigService>();
    // The database lives inside the temporary directory, so each test starts without users or
    // clients from another and the clean-up removes it too.
    config_->set_override("VAXO_DATABASE_URL", (dir_ / "vaxo.db").string());
    e2b_.configure(*config_);
    config_->set_override("E2B_API_KEY", kE2bApiKey);
    host_ = vaxo_core::make_host_services(config_, dir_);
    who_ = vaxo_test::sign_in_user(host_);
    mount();
  }
  // Lets go in the reverse of the order of making: client, binding, app, plug-in, then host. The
  // directory goes last because the database file is in it.
  void TearDown() override {
    client_.reset();
    binding_.reset();
    app_.reset();
    plugin_.reset();
    host_ = {};
    ::unsetenv("VAXO_WHITELISTED_KEYS");
    // The error_code overload reports a failed removal instead of throwing, so leftovers on disk
    // do not fail a test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Makes a new plug-in from the current configuration and a new app around it. The old client,
  // binding and app are released first. The host is kept, so the client key and token in who_
  // still work after a second mount, but references taken from the old plug_in's routes must not
  // be used past this call.
  void mount() {
    client_.reset();
    binding_.reset();
    app_.reset();
    plugin_ = ci::make_code_interpreter_plugin(host_);
    app_ = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app_);
    binding_ = vaxo_server_plugins::handler::mount_http_plugins(
        *app_, {plugin_},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    client_ = std::make_unique<vaxo_web::TestClient>(app_);
  }

  // Builds the header record for calls made on the plug-in directly, without HTTP. A nullopt
  // authorization stands for a request without that header, which differs from an empty one.
  vaxo_server_plugins::handler::ExposedDefaultHeaders headers(std::string key,
                                                               std::optional<std::string> authorization) const {
    vaxo_server_plugins::handler::ExposedDefaultHeaders h;
    h.x_api_key = std::move(key);
    h.authorization = std::move(authorization);
    return h;
  }

  // Declared first and so destroyed last, after the members that may still hold connections or
  // settings pointing at the fake.
  FakeE2B e2b_;
  std::filesystem::path dir_;
  std::shared_ptr<vaxo_core::ConfigService> config_;
  vaxo_core::HostServices host_;
  vaxo_test::SignedInUser who_;
  std::shared_ptr<ci::CodeInterpreterPlugin> plugin_;
  std::shared_ptr<vaxo_web::App> app_;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding_;
  std::unique_ptr<vaxo_web::TestClient> client_;
};

// Runs the four combinations of E2B key and domain, each set or empty, through a fresh mount. The
// plug-in counts as enabled only when both are set, and the log, the integration status and the
// refused operations all have to agree with that.
TEST_F(CodeInterpreterPluginTest, SettingsDecideWhetherItIsEnabled) {
  const std::string warning = "Missing required environment variables: ";
  const struct {
    const char* key;
    const char* domain;
    std::vector<std::string> warnings;
    // These two differ in one row: with a key but no domain the plug-in is disabled, yet it still
    // holds a credential, because the credential depends on the key alone.
    bool enabled, has_credential;
  } cases[] = {
      {kE2bApiKey, "e2b.test", {}, true, true},
      {"", "e2b.test", {"E2B_API_KEY"}, false, false},
      {kE2bApiKey, "", {"E2B_DOMAIN"}, false, true},
      {"", "", {"E2B_API_KEY", "E2B_DOMAIN"}, false, false},
  };
  const auto exposed = headers(who_.api_key, "Bearer " + who_.token);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.domain);
    config_->set_override("E2B_API_KEY", c.key);
    config_->set_override("E2B_DOMAIN", c.domain);
    // Capturing has to start before mount(), since the warnings are logged while the plug-in is
    // being made. The pattern keeps only level and message, so the lines compare without
    // timestamps.
    vaxo_test::LogCapture logs("", "%l %v");
    mount();
    std::string expected_log, got_log;
    // One line is expected per missing setting, key before domain. With both empty that is two
    // warnings, not one that names both.
    for (const auto& key : c.warnings) expected_log += "warning " + warning + key + ". Code Interpreter will be disabled.\n";
    std::istringstream lines(logs.text());
    for (std::string line; std::getline(lines, line);) {
      // Other log lines are dropped, so only the number, order and text of these warnings matter.
      if (line.find(warning) != std::string::npos) got_log += line + "\n";
    }
    EXPECT_EQ(got_log, expected_log);

    EXPECT_EQ(plugin_->user_has_integration(exposed), c.enabled);
    // An ASSERT, because the next check dereferences the scheme and must not run on a null one.
    ASSERT_EQ(plugin_->default_auth_scheme() != nullptr, c.has_credential);
    if (c.has_credential) {
      EXPECT_EQ(plugin_->default_auth_scheme()->get_token(), kE2bApiKey);
    }
    const auto integration_exists = client_->get("/connectors/code_interpreter/integration-exists", who_.headers);
    EXPECT_EQ(integration_exists.json_body()["data"], (Json{{"has_integration", c.enabled}}));
    EXPECT_EQ(client_->get("/connectors/code_interpreter/auth-schema").json_body()["data"],
              (Json{{"supported_auth_types", Json::array()}}));

    // The six refused operations: the disabled plug-in's runtime error first, else each its own.
    const std::vector<std::function<void()>> refused = {
        [&] { plugin_->initialize_authorization("https://cb", exposed); },
        [&] { plugin_->initialize_custom_configuration(Json::object(), exposed); },
        [&] { plugin_->success_authorize_callback(Json{{"code", "x"}}); },
        [&] { plugin_->remove_integration("u", exposed); },
        [&] { plugin_->select_integration("u", exposed); },
        [&] { plugin_->get_integration("u", exposed); },
    };
    for (const auto& call : refused) {
      if (c.enabled) {
        EXPECT_THROW(call(), vaxo_core::NotImplementedError);
      } else {
        // Written out instead of EXPECT_THROW because the message is checked too. Handlers are
        // tried in order, so the narrower NotImplementedError comes before std::runtime_error,
        // which could otherwise take it and hide the wrong kind of refusal.
        try {
          call();
          ADD_FAILURE() << "not refused";
        } catch (const vaxo_core::NotImplementedError&) {
          ADD_FAILURE() << "refused as not implemented while disabled";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Code Interpreter plugin is disabled. Missing required environment variables.");
        }
      }
    }
  }
}

// Checks the texts of refusals while the plug-in is enabled, once by a direct call and twice
// through routes.
TEST_F(CodeInterpreterPluginTest, RefusedIntegrationOperationsOverHttp) {
  try {
    plugin_->initialize_custom_configuration(Json::object(), headers(kMasterKey, std::nullopt));
  } catch (const vaxo_core::NotImplementedError& e) {
    EXPECT_STREQ(e.what(),
                 "\n            Custom configuration not supported by this plugin. \n"
                 "            Code Interpreter automatically enabled for all clients. If this error occurs, this "
                 "means that\n            the plugin is not enabled for everyone.\n            ");
  }
  // Selecting an integration reports its refusal inside the envelope, as success false with the
  // error text in data.
  auto answer = client_->post("/connectors/code_interpreter/integrations/someone", Json::object(), who_.headers);
  EXPECT_EQ(answer.json_body()["data"],
            (Json{{"success", false},
                  {"error",
                   "Selecting integration not supported by this plugin. Code Interpreter automatically enabled for "
                   "all clients."}}));
  // Starting an authorization is refused by status instead: 501, with the text under detail.
  answer = client_->post("/connectors/code_interpreter/integrations",
                         Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/cb"}}, who_.headers);
  EXPECT_EQ(answer.status, 501) << answer.body;
  EXPECT_EQ(answer.json_body()["detail"],
            "OAuth2 authorization not supported by this plugin. Code Interpreter automatically enabled for all "
            "clients.");
}

// Shows that the caller is judged before the plug-in's own state. Callers who are refused get the
// same answer whether or not an E2B key is set; only the admitted ones, the master key and the
// signed-in user, change from credential to disabled.
TEST_F(CodeInterpreterPluginTest, CredentialChoiceChecksTheCallerFirst) {
  const auto& routes = plugin_->routes();
  const std::string bearer = "Bearer " + who_.token;
  // Admitted callers get the plug-in's one credential object.
  const auto master = routes._get_auth_scheme(headers(kMasterKey, std::nullopt));
  const auto user = routes._get_auth_scheme(headers(who_.api_key, bearer));
  // Compares addresses, not tokens: both callers must get the very same object.
  EXPECT_EQ(master.get(), user.get());
  EXPECT_EQ(master->get_token(), kE2bApiKey);

  enum class Outcome { kCredential, kInvalidClient, kUnauthorized, kDisabled };
  // The last two fields are the outcomes with and without an E2B key. The unknown key carries a
  // good token and is still an invalid client, so the key is checked before the token. The
  // "bearer" row shows that the prefix is matched by case.
  const struct {
    const char* name;
    std::string key;
    std::optional<std::string> authorization;
    Outcome enabled, without_key;
  } cases[] = {
      {"master key", kMasterKey, std::nullopt, Outcome::kCredential, Outcome::kDisabled},
      {"master key in other case", "CI-MASTER-KEY", std::nullopt, Outcome::kInvalidClient, Outcome::kInvalidClient},
      {"empty key", "", std::nullopt, Outcome::kInvalidClient, Outcome::kInvalidClient},
      {"unknown key", "vx_nobody", bearer, Outcome::kInvalidClient, Outcome::kInvalidClient},
      {"client without token", who_.api_key, std::nullopt, Outcome::kUnauthorized, Outcome::kUnauthorized},
      {"lower-case bearer", who_.api_key, "bearer " + who_.token, Outcome::kUnauthorized, Outcome::kUnauthorized},
      {"bad token", who_.api_key, "Bearer not-a-token", Outcome::kUnauthorized, Outcome::kUnauthorized},
      {"signed-in user", who_.api_key, bearer, Outcome::kCredential, Outcome::kDisabled},
  };
  // Turns the result of one lookup into an Outcome. An exception of some other type is not caught
  // here and fails the test.
  auto outcome_of = [&](const auto& c) {
    try {
      // Fetches the routes from plugin_ on each call, because the second loop runs against the
      // plug-in made by the later mount().
      plugin_->routes()._get_auth_scheme(headers(c.key, c.authorization));
      return Outcome::kCredential;
    } catch (const vaxo_core::InvalidClientException&) {
      return Outcome::kInvalidClient;
    } catch (const vaxo_core::UnauthorizedException&) {
      return Outcome::kUnauthorized;
    } catch (const vaxo_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Code Interpreter Plugin is disabled.");
      return Outcome::kDisabled;
    }
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c), c.enabled) << c.name;
  config_->set_override("E2B_API_KEY", "");
  mount();
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c), c.without_key) << c.name << " (no E2B key)";
}

// Follows one app through a good run, a failed run and two refusals. The fake's counters add up
// over the whole test, so a creation count that stays at 1 proves that the later requests made no
// sandbox.
TEST_F(CodeInterpreterPluginTest, ExecuteCodeAnswersThroughTheEnvelope) {
  // A run: the flow's map as data.
  auto answer = client_->post(kRoute, Json{{"code", "print('ok')"}}, who_.headers);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json body = answer.json_body();
  EXPECT_EQ(body["meta"], nullptr);
  EXPECT_EQ(body["data"]["status"], "success");
  EXPECT_EQ(body["data"]["stdout"], "ok\n");
  EXPECT_EQ(body["data"]["message"], "No new files were created during execution");
  EXPECT_EQ(e2b_.kills(), 1u);
  // The credential picked for the caller is what reaches E2B, as the header of the request that
  // makes the sandbox.
  EXPECT_EQ(e2b_.server.requests_to("/sandboxes").at(0).header("X-API-Key"), kE2bApiKey);

  // A failed flow: still 200, the error result's text as data.
  config_->set_override("E2B_DOMAIN", "");
  // No new mount comes before this call, so the error shows that the domain is looked up at run
  // time. The master key needs no Authorization header.
  answer = client_->post(kRoute, Json{{"code", "print('ok')"}}, {{"X-Api-Key", kMasterKey}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(answer.json_body()["data"].is_string()) << answer.body;
  EXPECT_EQ(Json::parse(answer.json_body()["data"].get<std::string>())["error"], "E2B domain is not configured.");
  EXPECT_EQ(e2b_.creations(), 1u);

  // Refusals: a body the record refuses, and a disabled plug-in for a master key.
  answer = client_->post(kRoute, Json{{"code", "x"}, {"output_dirs", {"/"}}}, who_.headers);
  // The body is refused by validation, so the answer is 422 and not a 200 with an error inside.
  EXPECT_EQ(answer.status, 422);
  EXPECT_NE(answer.body.find("output_dirs can't be the root ('/') or empty ('')"), std::string::npos) << answer.body;
  config_->set_override("E2B_API_KEY", "");
  // The domain is put back so that the empty key is the only thing missing when the plug-in is
  // made again.
  config_->set_override("E2B_DOMAIN", "e2b.test");
  mount();
  answer = client_->post(kRoute, Json{{"code", "print(1)"}}, {{"X-Api-Key", kMasterKey}});
  // A disabled plug-in is answered with 400 and a detail, unlike the failed flow above, which is a
  // 200.
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json_body()["detail"], "Code Interpreter Plugin is disabled.");
  EXPECT_EQ(e2b_.creations(), 1u);
}

// A run keeps its own limit (the sandbox's life) above the route's: a route limit of 0.5 s does
// not cut a run of 1.5 s, and the sandbox is killed after it.
TEST_F(CodeInterpreterPluginTest, ARunKeepsItsOwnLimitAboveTheRoutes) {
  // The limit is set through a free function and outlives the fixture, so the old value is saved
  // for the tests that follow.
  const double previous = vaxo_server_plugins::handler::route_time_limit();
  vaxo_server_plugins::handler::set_route_time_limit(0.5);
  // The run takes three times the route limit, 1.5 s against 0.5 s, so a route that cut it off
  // could not answer with success.
  e2b_.execute_delay = std::chrono::milliseconds(1500);
  auto answer = client_->post(kRoute, Json{{"code", "import time; time.sleep(1.5); print('ok')"}}, who_.headers);
  // Restored before the ASSERT below, which would leave the test on failure and skip it.
  vaxo_server_plugins::handler::set_route_time_limit(previous);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body()["data"]["status"], "success") << answer.body;
  EXPECT_EQ(answer.json_body()["data"]["stdout"], "ok\n");
  EXPECT_EQ(e2b_.kills(), 1u);
}

}  // namespace
