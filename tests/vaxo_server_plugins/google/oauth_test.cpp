// Connecting a Google account through the plug-in's integration routes, against Google's
// OAuth 2.0 endpoints and OAuth2 API faked on loopback: the authorization URL and its state,
// the code exchange, the account's e-mail, the stored token text, and the failures that store
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "vaxo_http/url.h"
#include "vaxo_server_plugins/common/helper/integration.h"
#include "vaxo_server_plugins/google/auth/stored_token.h"
#include "vaxo_server_plugins/google/plugin_fixture.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
namespace common = vaxo_server_plugins::common;

const std::string kRedirectUri = "https://vaxo.example.com/connectors/google/success-authorize-callback";

class GoogleOAuthTest : public vaxo_test::google::GooglePluginFixture {
 protected:
  // Starts an authorization and answers the state carried by the URL.
  std::string start(const std::string& callback_url = "https://app.example.com/done?x=1") {
    auto started = client_->post("/connectors/google/integrations",
                                 Json{{"auth_type", "oauth2"}, {"callback_url", callback_url}}, headers_);
    EXPECT_EQ(started.status, 200) << started.body;
    url_ = started.json_body()["data"]["url"].get<std::string>();
    query_.clear();
    for (const auto& [k, v] : vaxo_http::parse_query(url_.substr(url_.find('?') + 1))) query_.emplace_back(k, v);
    for (const auto& [k, v] : query_)
      if (k == "state") return v;
    return {};
  }
  vaxo_web::Response come_back(const std::string& state, const std::string& code = "4/the-code") {
    return client_->get("/connectors/google/success-authorize-callback?code=" + vaxo_http::url_encode(code) +
                        "&state=" + vaxo_http::url_encode(state) + "&scope=ignored");
  }

  std::string url_;
  std::vector<std::pair<std::string, std::string>> query_;
};

TEST_F(GoogleOAuthTest, AuthorizationUrlExchangeIdentityAndStoredRecord) {
  google_.on("POST", "/token",
             FakeResponse::json({{"access_token", "ya29.new"},
                                 {"expires_in", 3599},
                                 {"refresh_token", "1//refresh"},
                                 {"scope", "openid https://www.googleapis.com/auth/userinfo.email"},
                                 {"token_type", "Bearer"}}));
  google_.on("GET", "/oauth2/v2/userinfo", FakeResponse::json({{"id", "1"}, {"email", "jane.doe@gmail.com"}}));

  const std::string state = start();
  ASSERT_EQ(url_.rfind(google_.url("/o/oauth2/auth?"), 0), 0u) << url_;
  EXPECT_EQ(query_, (std::vector<std::pair<std::string, std::string>>{
                        {"response_type", "code"},
                        {"client_id", "cid.apps.googleusercontent.com"},
                        {"redirect_uri", kRedirectUri},
                        {"scope",
                         "openid https://www.googleapis.com/auth/userinfo.email "
                         "https://www.googleapis.com/auth/userinfo.profile"},
                        {"state", state},
                        {"access_type", "offline"},
                        {"include_granted_scopes", "false"},
                        {"prompt", "consent"}}));
  const Json state_data = common::helper::IntegrationHelper::decode_state(state);
  EXPECT_EQ(state_data["client_id"], client_id_);
  EXPECT_EQ(state_data["user_id"], user_id_);
  // 16 random bytes, URL-safe base64 without padding or with it: 22 or 24 characters.
  EXPECT_GE(state_data["state_code"].get<std::string>().size(), 22u);
  EXPECT_LE(state_data["state_code"].get<std::string>().size(), 24u);
  EXPECT_EQ(cache_->state_ttls, (std::vector<std::optional<long long>>{300}));

  const auto before = std::chrono::system_clock::now();
  auto back = come_back(state);
  ASSERT_EQ(back.status, 307) << back.body;
  EXPECT_EQ(back.header("Location"), "https://app.example.com/done?x=1&user_identifier=jane.doe%40gmail.com");

  const auto exchanges = google_.requests_to("/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].form(), (std::map<std::string, std::string>{{"grant_type", "authorization_code"},
                                                                      {"code", "4/the-code"},
                                                                      {"client_id", "cid.apps.googleusercontent.com"},
                                                                      {"client_secret", "google-client-secret"},
                                                                      {"redirect_uri", kRedirectUri}}));
  EXPECT_EQ(exchanges[0].query_string, "");
  const auto identity = google_.requests_to("/oauth2/v2/userinfo");
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0].header("Authorization"), "Bearer ya29.new");

  const auto record = stored("jane.doe@gmail.com");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->auth_scopes,
            (std::vector<std::string>{"openid", "https://www.googleapis.com/auth/userinfo.email"}));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(record->auth_string, m,
                               std::regex(R"re(\{"access_token": "ya29\.new", "refresh_token": "1//refresh", )re"
                                          R"re("expiry": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?"\})re")))
      << record->auth_string;
  const auto expiry = vaxo_server_plugins::google::read_stored_token(record->auth_string).expiry;
  ASSERT_TRUE(expiry.has_value());
  EXPECT_GE(*expiry, before + std::chrono::seconds(3598));
  EXPECT_LE(*expiry, std::chrono::system_clock::now() + std::chrono::seconds(3600));

  // The state serves once: a replay is refused before Google is asked again.
  EXPECT_EQ(come_back(state).status, 400);
  EXPECT_EQ(google_.requests_to("/token").size(), 1u);

  // The same account connected again: the store refuses the duplicate.
  auto again = come_back(start("https://app.example.com/done"));
  EXPECT_EQ(again.header("Location"), "https://app.example.com/done?error=duplicate_user_error") << again.body;
}

// What Google answers decides what is stored: a token text with null members when Google gives
// no refresh token or lifetime, or nothing (the user is sent back with "integration_error").
TEST_F(GoogleOAuthTest, TokenAndIdentityAnswers) {
  const struct {
    const char* name;
    FakeResponse token;
    FakeResponse identity;
    std::optional<std::string> auth_string;  // none: nothing stored
  } cases[] = {
      {"no refresh token, no lifetime", FakeResponse::json({{"access_token", "ya29.a"}}),
       FakeResponse::json({{"email", "a@example.com"}}),
       R"({"access_token": "ya29.a", "refresh_token": null, "expiry": null})"},
      {"exchange refused", FakeResponse::json({{"error", "invalid_grant"}, {"error_description", "Bad Request"}}, 400),
       FakeResponse::json({{"email", "a@example.com"}}), std::nullopt},
      {"identity refused", FakeResponse::json({{"access_token", "ya29.a"}}),
       FakeResponse::json({{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}}, 401), std::nullopt},
      {"identity without email", FakeResponse::json({{"access_token", "ya29.a"}}),
       FakeResponse::json({{"id", "1"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_.on("POST", "/token", c.token);
    google_.on("GET", "/oauth2/v2/userinfo", c.identity);

    auto back = come_back(start("https://app.example.com/done"));
    ASSERT_EQ(back.status, c.auth_string ? 307 : 302) << back.body;
    const auto record = stored("a@example.com");
    ASSERT_EQ(record.has_value(), c.auth_string.has_value());
    if (c.auth_string) {
      EXPECT_EQ(record->auth_string, *c.auth_string);
      host_.third_party_integration_service->delete_integration(client_id_, user_id_, "google", "a@example.com");
    } else {
      EXPECT_EQ(back.header("Location"), "https://app.example.com/done?error=integration_error");
    }
  }
}

// Without the OAuth client a start fails clearly before a state is stored; a custom
// configuration is refused.
TEST_F(GoogleOAuthTest, MissingClientAndCustomConfiguration) {
  for (const char* setting : {"GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET"}) {
    SCOPED_TRACE(setting);
    config_->set_override(setting, "");
    mount();
    auto started = client_->post("/connectors/google/integrations",
                                 Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/"}}, headers_);
    EXPECT_EQ(started.status, 503) << started.body;
    EXPECT_NE(started.body.find("GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET must be set"), std::string::npos)
        << started.body;
    EXPECT_TRUE(cache_->state_ttls.empty());
    config_->set_override(setting, "restored");
  }

  auto custom = client_->post("/connectors/google/integrations",
                              Json{{"auth_type", "custom"}, {"configuration", Json::object()}}, headers_);
  EXPECT_EQ(custom.status, 501) << custom.body;
  EXPECT_NE(custom.body.find("Custom configuration not supported by this plugin"), std::string::npos);
}

}  // namespace
