// The Google REST client against a fake Google on loopback: parameters, the bearer token, the
// refresh on expiry or on a 401 with one repeat, Google's errors, and the service account's
// JWT bearer grant checked with the test key's public half.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_google.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/auth/service_account.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google/constants.h"

namespace {

namespace g = vaxo_server_plugins::google;
using g::GoogleApiClient;
using g::GoogleApiError;
using g::OAuthUserCredential;
using vaxo_test::FakeResponse;
using Json = nlohmann::ordered_json;

class GoogleApiClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<OAuthUserCredential> user(std::optional<std::string> refresh_token = "rt-1",
                                            std::optional<g::TimePoint> expiry = std::nullopt) {
    return std::make_shared<OAuthUserCredential>("at-1", std::move(refresh_token), server.url("/token"), "client-1",
                                                 "secret-1", expiry);
  }
  GoogleApiClient client(std::shared_ptr<g::GoogleAccessCredential> credential) {
    return GoogleApiClient(std::move(credential), server.url("/api/v1"), std::chrono::seconds(5));
  }
  std::vector<std::string> bearers(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to(path)) out.push_back(r.header("Authorization"));
    return out;
  }

  vaxo_test::FakeServer server;
};

TEST_F(GoogleApiClientTest, SendsBearerAndDropsOnlyNullParameters) {
  server.on("GET", "/api/v1/groups", FakeResponse::json({{"groups", Json::array()}}));
  const Json answer = client(user()).get(
      "/groups", {{"userKey", "a&b=c@example.com"}, {"pageToken", nullptr}, {"on", true}, {"off", false},
                  {"maxResults", 0}, {"empty", ""}, {"fields", {"a", nullptr, "b"}}});
  EXPECT_EQ(answer, (Json{{"groups", Json::array()}}));
  const auto calls = server.requests_to("/api/v1/groups");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer at-1");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"userKey", "a&b=c@example.com"}, {"on", "true"}, {"off", "false"}, {"maxResults", "0"},
      {"empty", ""}, {"fields", "a"}, {"fields", "b"}};
  EXPECT_EQ(calls[0].query_params, expected);
  EXPECT_TRUE(server.requests_to("/token").empty());
}

TEST_F(GoogleApiClientTest, PathSegmentsAreEncodedAndDotsRefused) {
  EXPECT_EQ(g::path_segment("a/b?c#d e@x.com"), "a%2Fb%3Fc%23d%20e%40x.com");
  for (const char* bad : {"", ".", ".."}) EXPECT_THROW(g::path_segment(bad), vaxo_core::ValueError) << bad;
}

TEST_F(GoogleApiClientTest, A401RefreshesOnceAndRepeatsOnce) {
  struct Case {
    const char* name;
    std::string new_refresh_token;  // "" when Google sends none
    std::string kept_refresh_token;
  };
  for (const Case& c : {Case{"google keeps the refresh token", "", "rt-1"},
                        Case{"google rotates the refresh token", "rt-2", "rt-2"}}) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.on("GET", "/api/v1/userinfo", {vaxo_test::google::unauthenticated(), FakeResponse::json({{"id", "1"}})});
    server.on("POST", "/token", vaxo_test::google::token_answer("at-2", c.new_refresh_token));
    auto credential = user();
    EXPECT_EQ(client(credential).get("/userinfo"), (Json{{"id", "1"}}));
    EXPECT_EQ(bearers("/api/v1/userinfo"), (std::vector<std::string>{"Bearer at-1", "Bearer at-2"}));
    const auto grants = server.requests_to("/token");
    ASSERT_EQ(grants.size(), 1u);
    const auto form = grants[0].form();
    EXPECT_EQ(form.at("grant_type"), "refresh_token");
    EXPECT_EQ(form.at("refresh_token"), "rt-1");
    EXPECT_EQ(form.at("client_id"), "client-1");
    EXPECT_EQ(form.at("client_secret"), "secret-1");
    EXPECT_EQ(credential->token(), "at-2");
    EXPECT_EQ(credential->refresh_token(), c.kept_refresh_token);
    ASSERT_TRUE(credential->expiry().has_value());
    EXPECT_GT(*credential->expiry(), vaxo_core::now_sys());
  }
}

// A refreshed access token that cannot travel in a header is Google's unusable answer (502):
// the credential keeps the tokens it had.
TEST_F(GoogleApiClientTest, RefreshedTokenThatCannotBeSentIsRefused) {
  server.on("POST", "/token", vaxo_test::google::token_answer("at-2\r\nX-Injected: 1", "rt-2"));
  auto credential = user();
  try {
    credential->refresh(vaxo_http::Client());
    ADD_FAILURE() << "the token was taken";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status_code(), 502);
  }
  EXPECT_EQ(credential->token(), "at-1");
  EXPECT_EQ(credential->refresh_token(), "rt-1");
}

TEST_F(GoogleApiClientTest, ASecond401IsReportedWithGooglesMessage) {
  server.on("GET", "/api/v1/userinfo", vaxo_test::google::unauthenticated());
  server.on("POST", "/token", vaxo_test::google::token_answer("at-2"));
  try {
    client(user()).get("/userinfo");
    ADD_FAILURE() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.reason(), "UNAUTHENTICATED");
    EXPECT_STREQ(e.what(), "Request had invalid authentication credentials.");
  }
  EXPECT_EQ(server.requests_to("/api/v1/userinfo").size(), 2u);
  EXPECT_EQ(server.requests_to("/token").size(), 1u);
}

TEST_F(GoogleApiClientTest, KnownExpiryDecidesARefreshBeforeTheCall) {
  const auto past = std::chrono::time_point_cast<std::chrono::microseconds>(vaxo_core::now_sys()) - std::chrono::seconds(1);
  const auto future = past + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::optional<std::string> refresh_token;
    std::optional<g::TimePoint> expiry;
    std::size_t grants;
    const char* bearer;
  };
  const Case cases[] = {
      {"expired", "rt-1", past, 1, "Bearer at-2"},
      {"not yet expired", "rt-1", future, 0, "Bearer at-1"},
      {"no expiry", "rt-1", std::nullopt, 0, "Bearer at-1"},
      {"expired without refresh token", std::nullopt, past, 0, "Bearer at-1"},
  };
  server.on("GET", "/api/v1/userinfo", FakeResponse::json({{"id", "1"}}));
  server.on("POST", "/token", vaxo_test::google::token_answer("at-2"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    client(user(c.refresh_token, c.expiry)).get("/userinfo");
    EXPECT_EQ(server.requests_to("/token").size(), c.grants);
    EXPECT_EQ(bearers("/api/v1/userinfo"), std::vector<std::string>{c.bearer});
  }
}

TEST_F(GoogleApiClientTest, AnExpiredUserCredentialRefreshesWithTheConfiguredClient) {
  auto config = std::make_shared<vaxo_core::ConfigService>();
  config->set_override("GOOGLE_TOKEN_URI", server.url("/token"));
  config->set_override("GOOGLE_CLIENT_ID", "client-9");
  config->set_override("GOOGLE_CLIENT_SECRET", "secret-9");
  server.on("POST", "/token", vaxo_test::google::token_answer("at-2"));
  server.on("GET", "/api/v1/userinfo", FakeResponse::json({{"email", "u@example.com"}}));
  g::auth::GoogleCredentials credentials("at-1", "rt-1", "2020-01-01T00:00:00", config);
  EXPECT_EQ(client(credentials.get_credentials()).get("/userinfo").at("email"), "u@example.com");
  const auto grants = server.requests_to("/token");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].form().at("client_id"), "client-9");
  EXPECT_EQ(grants[0].form().at("client_secret"), "secret-9");
  EXPECT_EQ(bearers("/api/v1/userinfo"), std::vector<std::string>{"Bearer at-2"});
  EXPECT_EQ(credentials.token(), "at-1");  // the refresh stays in the client's credential object
}

TEST_F(GoogleApiClientTest, BuildsAnApiClientFromTheCredentialsSettings) {
  auto config = std::make_shared<vaxo_core::ConfigService>();
  config->set_override("GOOGLE_OAUTH2_API_BASE_URL", server.url("/oauth2/v2/"));
  server.on("GET", "/oauth2/v2/userinfo", FakeResponse::json({{"id", "7"}}));
  g::auth::GoogleCredentials credentials("at-1", "rt-1", "2999-01-01T00:00:00", config);
  EXPECT_EQ(g::build_google_api_client("oauth2", "v2", credentials).get("/userinfo"), (Json{{"id", "7"}}));
  EXPECT_EQ(server.requests_to("/oauth2/v2/userinfo").at(0).header("Authorization"), "Bearer at-1");
  EXPECT_THROW(g::build_google_api_client("oauth2", "v1", credentials), std::invalid_argument);
}

TEST_F(GoogleApiClientTest, RefusedRefreshAndOtherErrorsCarryGooglesStatusButNoSecret) {
  server.on("GET", "/api/v1/userinfo", vaxo_test::google::unauthenticated());
  server.on("POST", "/token", vaxo_test::google::invalid_grant());
  try {
    client(user()).get("/userinfo");
    ADD_FAILURE() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.reason(), "invalid_grant");
    EXPECT_STREQ(e.what(), "invalid_grant: Token has been expired or revoked.");
  }
  EXPECT_EQ(server.requests_to("/api/v1/userinfo").size(), 1u);

  server.on("GET", "/api/v1/busy", FakeResponse::text("<html>busy</html>", 503));
  try {
    client(user()).get("/busy", {{"userKey", "at-1"}});
    ADD_FAILURE() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_STREQ(e.what(), "Google answered 503");
  }
}

TEST_F(GoogleApiClientTest, ServiceAccountSignsAJwtGrantAtTheKeysTokenUri) {
  auto config = std::make_shared<vaxo_core::ConfigService>();
  config->set_override("GOOGLE_TOKEN_URI", server.url("/user-token"));
  config->set_override("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL",
                       vaxo_test::google::service_account_key(server.url("/sa-token")).dump());
  server.on("POST", "/sa-token", [&](const vaxo_test::RecordedRequest& r) {
    const auto form = r.form();
    if (form.at("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") return FakeResponse::status_only(400);
    const auto jwt = vaxo_test::google::verify_jwt(form.at("assertion"));
    if (!jwt.valid) return vaxo_test::google::invalid_grant();
    return vaxo_test::google::token_answer("sa-token-" + jwt.claims.value("sub", std::string("self")));
  });
  server.on("GET", "/api/v1/groups", FakeResponse::json({{"kind", "admin#directory#groups"}}));

  for (const char* subject : {"admin@example.com", ""}) {
    SCOPED_TRACE(subject);
    server.clear_requests();
    config->set_override("GOOGLE_SERVICE_ACCOUNT_SUBJECT", subject);
    g::auth::ServiceAccountGoogleCredentials credentials(config, {"scope-a", "scope-b"});
    client(credentials.get_credentials()).get("/groups");

    const auto grants = server.requests_to("/sa-token");
    ASSERT_EQ(grants.size(), 1u);
    const auto jwt = vaxo_test::google::verify_jwt(grants[0].form().at("assertion"));
    EXPECT_TRUE(jwt.valid);
    EXPECT_EQ(jwt.header, (Json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid-1"}}));
    EXPECT_EQ(jwt.claims.at("iss"), "robot@vaxo-test.iam.gserviceaccount.com");
    EXPECT_EQ(jwt.claims.at("scope"), "scope-a scope-b");
    EXPECT_EQ(jwt.claims.at("aud"), server.url("/sa-token"));
    EXPECT_EQ(jwt.claims.at("exp").get<long long>() - jwt.claims.at("iat").get<long long>(), 3600);
    EXPECT_EQ(jwt.claims.contains("sub"), *subject != '\0');
    EXPECT_EQ(jwt.claims.value("sub", std::string()), subject);
    EXPECT_EQ(bearers("/api/v1/groups"),
              std::vector<std::string>{std::string("Bearer sa-token-") + (*subject ? subject : "self")});
    EXPECT_TRUE(server.requests_to("/user-token").empty());
  }
}

}  // namespace

namespace {

TEST(GoogleSettingsTest, DefaultsToGooglesAddressesAndRefusesABadTimeout) {
  vaxo_core::ConfigService config;
  auto settings = g::GoogleSettings::from_config(config);
  EXPECT_EQ(settings.token_uri, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(settings.api_timeout, std::chrono::seconds(60));
  EXPECT_EQ(g::google_api_base_url(settings, "admin", "directory_v1"), "https://admin.googleapis.com/admin/directory/v1");

  config.set_override("GOOGLE_OAUTH2_API_BASE_URL", "http://127.0.0.1:9/oauth2/v2/");
  config.set_override("GOOGLE_API_TIMEOUT_SECONDS", "5");
  settings = g::GoogleSettings::from_config(config);
  EXPECT_EQ(g::google_api_base_url(settings, "oauth2", "v2"), "http://127.0.0.1:9/oauth2/v2");
  EXPECT_EQ(settings.api_timeout, std::chrono::seconds(5));
  EXPECT_THROW(g::google_api_base_url(settings, "drive", "v3"), std::invalid_argument);

  for (const char* bad : {"0", "-1", "soon"}) {
    config.set_override("GOOGLE_API_TIMEOUT_SECONDS", bad);
    EXPECT_THROW(g::GoogleSettings::from_config(config), vaxo_core::ConfigurationError) << bad;
  }
}

}  // namespace
