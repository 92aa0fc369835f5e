// The Google route set: the credential each request gets (_get_auth_scheme), POST "/userinfo"
// against Google's OAuth2 API faked on loopback, and a route set and plug-in derived the way
// the Drive, Docs and Mail plug-ins derive theirs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/fake_google.h"
#include "vaxo_server_plugins/google/plugin_fixture.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
namespace google = vaxo_server_plugins::google;

// The test of the userinfo route compares the stored record with this exact text, so its spacing
// and the extra "scope" member count. The expiry carries no time zone.
constexpr const char* kStoredText =
    R"({"access_token": "ya29.a", "refresh_token": "1//r", "expiry": "2030-01-01T00:00:00", "scope": "x"})";

class GoogleRoutesTest : public vaxo_test::google::GooglePluginFixture {};

// Each row sets up the environment, the default credential and the headers, asks the route set for
// a credential and reduces the outcome to one string. That way credentials, refusals and
// unreadable records share one table.
TEST_F(GoogleRoutesTest, CredentialOfEachRequest) {
  // With four integrations stored, the row that names none expects "ya29.a", the token of this
  // record.
  store("a@example.com", kStoredText);
  // An expired token with a null refresh token still yields a credential: choosing one does not
  // check that the token can be used or renewed.
  store("nulls@example.com", R"({"access_token": "ya29.n", "refresh_token": null, "expiry": "2020-01-01T00:00:00"})");
  // Here "refresh_token" is absent, not null as in the record above. Null is accepted, while a
  // missing member makes the text unreadable and the row expects "error".
  store("no-refresh@example.com", R"({"access_token": "ya29.x", "expiry": "2030-01-01T00:00:00"})");
  store("no-expiry@example.com", R"({"access_token": "ya29.x", "refresh_token": "1//r", "expiry": null})");
  // One object is shared by the rows that set a default, so that the loop can recognise it by its
  // address.
  auto default_credential =
      std::make_shared<google::auth::GoogleCredentials>("ya29.default", std::nullopt, "2030-01-01T00:00:00", config_);

  const struct {
    const char* name;
    const char* master_keys;  // null: VAXO_WHITELISTED_KEYS unset
    std::string api_key;
    bool bearer;
    std::optional<std::string> integration;
    bool default_set;
    std::string expected;  // "default", the stored access token, or "<status> <message>"
  } cases[] = {
      {"second master key, blanks around", " other , google-master-key ", "google-master-key", false, std::nullopt, true,
       "default"},
      {"master key ignores x-vaxo-integration", "google-master-key", "google-master-key", false, "nobody@example.com",
       true, "default"},
      {"master key without default", "google-master-key", "google-master-key", false, std::nullopt, false,
       "503 No default Google credential is set; master-key requests cannot reach Google"},
      {"letter case differs", "GOOGLE-MASTER-KEY", "google-master-key", false, std::nullopt, true,
       "401 Not a valid client (are you using a master key?)"},
      {"no master keys, empty key", nullptr, "", false, std::nullopt, true,
       "401 Not a valid client (are you using a master key?)"},
      {"empty master keys, empty key", "", "", false, std::nullopt, true,
       "401 Not a valid client (are you using a master key?)"},
      {"caller's default integration", "google-master-key", "client", true, std::nullopt, false, "ya29.a"},
      {"named integration", "google-master-key", "client", true, "nulls@example.com", false, "ya29.n"},
      {"unknown integration", "google-master-key", "client", true, "nobody@example.com", false,
       "404 Integration does not exist: No nobody@example.com account found on google. Please integrate first."},
      {"stored text without refresh_token", "", "client", true, "no-refresh@example.com", false, "error"},
      {"stored text with null expiry", "", "client", true, "no-expiry@example.com", false, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset and empty are different cases with their own rows, and neither may let an empty key
    // pass as a master key. Setting or unsetting the variable on each pass keeps a row from
    // inheriting the keys of the row before.
    if (c.master_keys) {
      ::setenv("VAXO_WHITELISTED_KEYS", c.master_keys, 1);
    } else {
      ::unsetenv("VAXO_WHITELISTED_KEYS");
    }
    // Passing null clears the default left by an earlier row; without that, the row expecting 503
    // would be given a credential.
    plugin_->with_authentication_scheme(c.default_set ? default_credential : nullptr);
    vaxo_server_plugins::handler::ExposedDefaultHeaders h;
    // "client" in a row stands for the key of the fixture's client, which a row cannot spell out.
    // Other values, the empty one included, are sent as they are.
    h.x_api_key = c.api_key == "client" ? api_key_ : c.api_key;
    if (c.bearer) h.authorization = "Bearer " + user_token_;
    h.x_vaxo_integration = c.integration;

    std::string got;
    try {
      const auto credential = plugin_->routes->_get_auth_scheme(h);
      // The pointers are compared, not the tokens: a master-key request must get the very object
      // that was set, not a copy of it.
      if (credential == default_credential) {
        got = "default";
      } else {
        got = credential->token();
        // A credential built from a stored record must carry the plug-in's configuration too.
        EXPECT_EQ(credential->config(), config_);
      }
    } catch (const vaxo_core::VaxoException& e) {
      // Handlers are tried in order, so a VaxoException ends here with its status and message, and
      // what reaches the next handler is an error without a status, such as that of a stored text
      // that cannot be read.
      got = std::to_string(e.status_code()) + " " + e.what();
    } catch (const std::exception& e) {
      got = "error";
      // Both unreadable records hold "ya29.x", so searching for the common prefix shows whether
      // the error quotes the stored text.
      EXPECT_EQ(std::string(e.what()).find("ya29"), std::string::npos) << e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(GoogleRoutesTest, CredentialFromStoredText) {
  store("a@example.com", kStoredText);
  const auto first = plugin_->routes->_get_auth_scheme(exposed());
  const auto second = plugin_->routes->_get_auth_scheme(exposed());
  EXPECT_NE(first, second) << "a new credential per request";
  EXPECT_EQ(first->token(), "ya29.a");
  EXPECT_EQ(first->refresh_token(), std::optional<std::string>("1//r"));
  // The two credentials are separate objects but are read from the same text, so their expiry must
  // agree.
  EXPECT_EQ(first->expiry(), second->expiry());
  // The stored time is taken as UTC and shown with an offset: 00:00 UTC is 07:00 at +07:00.
  EXPECT_EQ(first->expiry_text(), "2030-01-01T07:00:00+07:00");
}

// The steps build on each other: all use the one stored integration, and an answer set on the fake
// stays until the same method and path are set again. The integration is deleted last, because the
// earlier requests need it.
TEST_F(GoogleRoutesTest, UserinfoRoute) {
  store("a@example.com", kStoredText);
  const Json profile = {{"id", "1"}, {"email", "a@example.com"}, {"verified_email", true}, {"name", "A"}};
  const Json no_email = {{"id", "2"}, {"name", "B"}};
  const Json refused = {{"error", {{"code", 401}, {"message", "Request had invalid authentication credentials."},
                                   {"status", "UNAUTHENTICATED"}}}};

  google_.on("GET", "/oauth2/v2/userinfo", FakeResponse::json(profile));
  // The body has no effect on the call; the answer is Google's profile, passed on unchanged under
  // "data".
  auto answer = client_->post("/connectors/google/userinfo", Json{{"ignored", 1}}, headers_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body()["data"], profile);
  // An assertion rather than an expectation, because the next line reads element 0.
  ASSERT_EQ(google_.requests_to("/oauth2/v2/userinfo").size(), 1u);
  EXPECT_EQ(google_.requests_to("/oauth2/v2/userinfo")[0].header("Authorization"), "Bearer ya29.a");

  // A profile without "email" is passed on as it is; the route does not require the address.
  google_.on("GET", "/oauth2/v2/userinfo", FakeResponse::json(no_email));
  answer = client_->post("/connectors/google/userinfo", Json::object(), headers_);
  EXPECT_EQ(answer.json_body()["data"], no_email) << answer.body;

  // Refused twice: one refresh with the stored refresh token, one repeat, then Google's error,
  // as 403 (a 401 of this server would say that the caller's own key was refused).
  google_.clear_requests();
  // This answer stays 401 even after the refresh, so the repeated call is refused as well and the
  // route has to give up instead of refreshing again.
  google_.on("GET", "/oauth2/v2/userinfo", FakeResponse::json(refused, 401));
  google_.on("POST", "/token", FakeResponse::json({{"access_token", "ya29.b"}, {"expires_in", 3599}}));
  answer = client_->post("/connectors/google/userinfo", Json::object(), headers_);
  EXPECT_EQ(answer.status, 403) << answer.body;
  EXPECT_NE(answer.body.find("Request had invalid authentication credentials."), std::string::npos) << answer.body;
  EXPECT_EQ(google_.requests_to("/token").size(), 1u);
  // The first call and its repeat. The recorded requests were cleared above, since the two earlier
  // successful calls would otherwise make this 4.
  EXPECT_EQ(google_.requests_to("/oauth2/v2/userinfo").size(), 2u);
  // This differs from reading an integration through its own route, which stores the refreshed
  // text.
  EXPECT_EQ(stored("a@example.com")->auth_string, kStoredText) << "the refreshed token is not written back";

  // No integration and no "x-vaxo-integration": 404 naming "None".
  host_.third_party_integration_service->delete_integration(client_id_, user_id_, "google", "a@example.com");
  answer = client_->post("/connectors/google/userinfo", Json::object(), headers_);
  EXPECT_EQ(answer.status, 404);
  EXPECT_NE(answer.body.find("Integration does not exist: No None account found on google. Please integrate first."),
            std::string::npos)
      << answer.body;
}

// Google quoting the refused request: neither the access token, the refresh token nor the
// client secret reaches the caller, whichever call is refused.
TEST_F(GoogleRoutesTest, RefusalsQuotingTheRequestCarryNoSecret) {
  // The last entry is the refresh token as it appears in a form body, with each "/" written as
  // %2F. Masking only the plain form would let it through in a quoted request.
  const std::vector<std::string> secrets = {"ya29.access-token-1", "1//0g-refresh-token", "google-client-secret",
                                            "1%2F%2F0g-refresh-token"};
  store("a@example.com",
        R"({"access_token": "ya29.access-token-1", "refresh_token": "1//0g-refresh-token", "expiry": "2030-01-01T00:00:00"})");
  google_.on("GET", "/oauth2/v2/userinfo", vaxo_test::google::quoting_request(401));
  google_.on("POST", "/token", vaxo_test::google::quoting_request(400, true));
  // The refused refresh has to come first: the second pass replaces the "/token" answer with a
  // successful one, and nothing puts the refusal back.
  for (const bool refresh_refused : {true, false}) {
    SCOPED_TRACE(refresh_refused ? "the refresh refused" : "the call refused after a refresh");
    if (!refresh_refused) google_.on("POST", "/token", FakeResponse::json({{"access_token", "ya29.access-token-2"}, {"expires_in", 3599}}));
    const auto answer = client_->post("/connectors/google/userinfo", Json::object(), headers_);
    EXPECT_GE(answer.status, 400) << answer.body;
    // Without this check the test would also pass if the quoted text were dropped altogether, and
    // would then say nothing about masking.
    EXPECT_NE(answer.body.find("***"), std::string::npos) << "the quote is still there: " << answer.body;
    for (const auto& secret : secrets) EXPECT_EQ(answer.body.find(secret), std::string::npos) << secret << answer.body;
    // The token issued during the second pass is not in the list of secrets, yet the repeated call
    // sends it and its refusal quotes it.
    EXPECT_EQ(answer.body.find("ya29.access-token-2"), std::string::npos) << answer.body;
  }
}

// A plug-in derived the way the Drive plug-in is: its own name, connector and route set, whose
// _init_routes replaces the base's once the route set is complete.
class DriveLikeRoutes : public google::GoogleApiRoutes {
 public:
  using GoogleApiRoutes::GoogleApiRoutes;
  std::string integration_name() const override { return "google_drive"; }

 protected:
  // Records the name seen at the time of the call. During construction of a base class a virtual
  // call does not reach the derived override, so "google_drive" here shows that the call comes
  // after the object is complete. The base version is not called, so its routes are not added.
  void _init_routes() override { initialised_with = integration_name(); }

 public:
  std::string initialised_with;
};

class DriveLikePlugin : public google::GoogleApiPlugin {
 public:
  using GoogleApiPlugin::GoogleApiPlugin;
  std::string name() const override { return "google_drive"; }

 protected:
  // Supplies the derived route set in place of the base's; the plug-in's own members are handed on
  // to it.
  void _set_routes() override {
    routes = google::GoogleApiRoutes::make<DriveLikeRoutes>(router, default_auth_scheme_function(), client_aware_service,
                                                             verify_token_service, third_party_integration_service,
                                                             cache, config);
  }
};

class GoogleDerivedPluginTest : public vaxo_test::google::GooglePluginFixtureOf<DriveLikePlugin> {};

TEST_F(GoogleDerivedPluginTest, NameReachesRoutesStatesAndStore) {
  // The plug-in holds its routes by the base type, so the cast yields null if the override of
  // _set_routes was not used.
  auto* routes = dynamic_cast<DriveLikeRoutes*>(plugin_->routes.get());
  ASSERT_NE(routes, nullptr);
  EXPECT_EQ(routes->initialised_with, "google_drive");
  EXPECT_EQ(client_->post("/connectors/google_drive/userinfo", Json::object(), headers_).status, 404)
      << "no /userinfo on a derived plug-in";

  // Stored under "google" for the same user, so only the integration name can keep the lookup
  // below from finding it.
  store("a@example.com", kStoredText, "google");
  try {
    plugin_->routes->_get_auth_scheme(exposed());
    ADD_FAILURE() << "a google integration is no google_drive integration";
  } catch (const vaxo_core::VaxoException& e) {
    EXPECT_STREQ(e.what(), "Integration does not exist: No None account found on google_drive. Please integrate first.");
  }

  auto started = client_->post("/connectors/google_drive/integrations",
                               Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/"}}, headers_);
  ASSERT_EQ(started.status, 200) << started.body;
  // The callback path sits inside another URL, hence %2F for each slash. It must name the derived
  // connector, or the answer would come back to the wrong plug-in.
  EXPECT_NE(started.body.find("connectors%2Fgoogle_drive%2Fsuccess-authorize-callback"), std::string::npos);
  EXPECT_EQ(plugin_->integration_helper->connector_name, "google_drive");
}

}  // namespace
