// GitHub's OAuth2 web flow through the plug-in's integration routes, against GitHub's web and
// REST hosts faked on loopback: the authorization URL, the code exchange, the identity
// request, the stored integration, and the failures that store nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vaxo_http/url.h"
#include "vaxo_server_plugins/common/helper/integration.h"
#include "vaxo_server_plugins/github/plugin_fixture.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
namespace common = vaxo_server_plugins::common;

// The fixture's VAXO_API_URL followed by the callback route. Changing either one changes the value
// expected in the exchange.
const std::string kRedirectUri = "https://vaxo.example.com/connectors/github/success-authorize-callback";

// The in-process cache, remembering the lifetime each OAuth2 state was stored with.
class StateTtlCache : public vaxo_core::InProcessCacheService {
 public:
  // Notes the lifetime, then stores as the base class does, so the flow itself behaves as with the
  // plain cache.
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl_seconds) override {
    // rfind with position 0 matches only at the start of the key, so other cache entries don't
    // disturb the count of states.
    if (key.rfind("github-cache-state", 0) == 0) state_ttls.push_back(ttl_seconds);
    vaxo_core::InProcessCacheService::set(key, value, ttl_seconds);
  }
  // One entry per stored state, in the order they were stored. A test clears it to count afresh.
  std::vector<std::optional<long long>> state_ttls;
};

// Adds the two halves of the web flow to the mounted plug-in: start() asks for the link and
// come_back() plays the browser's return from GitHub.
class GithubOAuthTest : public vaxo_test::github::GithubPluginFixture {
 protected:
  void SetUp() override {
    GithubPluginFixture::SetUp();
    // The base SetUp has already mounted the plug-in on its own cache. Since mount() builds the
    // plug-in from host_, the cache has to be swapped first and mount() called again.
    host_.cache = cache_ = std::make_shared<StateTtlCache>();
    mount();
  }

  // The same object as host_.cache, kept under its concrete type so that tests can read
  // state_ttls.
  std::shared_ptr<StateTtlCache> cache_;
  // Starts an authorization and answers the state carried by the URL.
  std::string start(const std::string& callback_url = "https://app.example.com/done?x=1") {
    auto started = client_->post("/connectors/github/integrations",
                                 Json{{"auth_type", "oauth2"}, {"callback_url", callback_url}}, headers_);
    EXPECT_EQ(started.status, 200) << started.body;
    // The whole URL is kept in url_ for tests that check more than the state.
    url_ = started.json_body()["data"]["url"].get<std::string>();
    for (const auto& [k, v] : vaxo_http::parse_query(url_.substr(url_.find('?') + 1)))
      if (k == "state") return v;
    // A URL without a state gives an empty string, which makes the later steps fail and not this
    // one.
    return {};
  }
  // Sends no user headers, so the route has to learn the client and user from the state. The code
  // goes into the URL unencoded, so pass one made of plain URL characters; the unknown "extra"
  // parameter must do no harm.
  vaxo_web::Response come_back(const std::string& state, const std::string& code = "the-code") {
    return client_->get("/connectors/github/success-authorize-callback?code=" + code +
                        "&state=" + vaxo_http::url_encode(state) + "&extra=ignored");
  }

  // The authorization URL from the latest call of start().
  std::string url_;
};

TEST_F(GithubOAuthTest, AuthorizationUrlExchangeIdentityAndStoredRecord) {
  // GitHub lists the granted scopes in one string parted by commas. They differ here from the
  // scopes asked for, so the record can be seen to hold what was granted.
  github_.on("POST", "/login/oauth/access_token",
             FakeResponse::json({{"access_token", "gho_new"}, {"token_type", "bearer"}, {"scope", "read:org,repo"}}));
  github_.on("GET", "/user", FakeResponse::json({{"login", "octocat"}, {"id", 1}}));

  const std::string state = start();
  // Web base without its trailing "/"; four parameters in order, form-encoded ("+" for a space).
  const std::string prefix = github_.base_url() + "/login/oauth/authorize?";
  // rfind with position 0 tests for a prefix. The fixture sets the web base with a trailing "/",
  // so a plain join would give "//login" and fail here.
  ASSERT_EQ(url_.rfind(prefix, 0), 0u) << url_;
  // Cuts out the text between "?" and "&state=". The state is left out of the comparison and
  // decoded on its own below.
  EXPECT_EQ(url_.substr(prefix.size(), url_.find("&state=") - prefix.size()),
            "client_id=Iv1.client&redirect_uri=https%3A%2F%2Fvaxo.example.com%2Fconnectors%2Fgithub%2Fsuccess-"
            "authorize-callback&scope=repo+project+read%3Auser+read%3Aorg");
  const Json state_data = common::helper::IntegrationHelper::decode_state(state);
  std::vector<std::string> members;
  for (auto it = state_data.begin(); it != state_data.end(); ++it) members.push_back(it.key());
  // Checks the names and their order but not the value of state_code.
  EXPECT_EQ(members, (std::vector<std::string>{"client_id", "user_id", "state_code"}));
  EXPECT_EQ(state_data["client_id"], client_id_);
  EXPECT_EQ(state_data["user_id"], user_id_);
  // One entry also proves that a single start stores a single state.
  EXPECT_EQ(cache_->state_ttls, (std::vector<std::optional<long long>>{600})) << "a state lives 600 s";

  auto back = come_back(state);
  // Success answers 307, while the failures in the tests below answer 302.
  ASSERT_EQ(back.status, 307) << back.body;
  // The callback URL already has a query, so the identifier is joined with "&". Without a query it
  // would be "?", as in the table test below.
  EXPECT_EQ(back.header("Location"), "https://app.example.com/done?x=1&user_identifier=octocat");

  // The exchange: parameters in the query only, in order; an empty body.
  const auto exchanges = github_.requests_to("/login/oauth/access_token");
  ASSERT_EQ(exchanges.size(), 1u);
  // The redirect_uri must equal the one sent with the authorization request, as OAuth2 demands.
  // Comparing the whole list also catches an extra or misplaced parameter.
  EXPECT_EQ(exchanges[0].query_params,
            (std::vector<std::pair<std::string, std::string>>{{"client_id", "Iv1.client"},
                                                              {"client_secret", "gh-client-secret"},
                                                              {"code", "the-code"},
                                                              {"redirect_uri", kRedirectUri}}));
  EXPECT_EQ(exchanges[0].body, "");
  EXPECT_EQ(exchanges[0].header("Accept"), "application/json");
  const auto identity = github_.requests_to("/user");
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0].header("Accept"), "application/vnd.github+json");
  // The identity must be read with the token just obtained and not with the fixture's default,
  // gh-default-token, or the account found would be the wrong one.
  EXPECT_EQ(identity[0].header("Authorization"), "Bearer gho_new");
  EXPECT_EQ(identity[0].header("X-GitHub-Api-Version"), "2022-11-28");

  const auto record = stored("octocat");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->auth_string, "gho_new");
  // "read:org,repo" is split at the comma and keeps GitHub's order.
  EXPECT_EQ(record->auth_scopes, (std::vector<std::string>{"read:org", "repo"}));

  // The state serves once: a replay is refused before GitHub is asked again.
  auto replay = come_back(state);
  // Refusal is a plain 400 here and not a redirect. The request count staying at 1 shows that the
  // code wasn't exchanged a second time.
  EXPECT_EQ(replay.status, 400) << replay.body;
  EXPECT_EQ(github_.requests_to("/login/oauth/access_token").size(), 1u);
}

// What GitHub answers decides what is stored: the scopes as split at ",", or nothing (the user
// is sent back with "integration_error") when an answer lacks what the record needs.
TEST_F(GithubOAuthTest, TokenAndIdentityAnswers) {
  // Splitting is literal: "repo, project" gives "repo" and " project" with its blank, and an empty
  // scope gives one empty string, not an empty list. A missing scope is different and stores
  // nothing.
  const struct {
    const char* name;
    FakeResponse token;
    FakeResponse identity;
    // It is 0 where the exchange yields no token, as there is nothing to ask with. A missing scope
    // still gives 1, so the identity is requested before that failure ends the flow.
    std::size_t identity_calls;
    std::optional<std::vector<std::string>> scopes;  // none: nothing stored
  } cases[] = {
      {"blank after comma", FakeResponse::json({{"access_token", "t"}, {"scope", "repo, project"}}),
       FakeResponse::json({{"login", "octo"}}), 1, std::vector<std::string>{"repo", " project"}},
      {"empty scope", FakeResponse::json({{"access_token", "t"}, {"scope", ""}}), FakeResponse::json({{"login", "octo"}}),
       1, std::vector<std::string>{""}},
      {"no access token", FakeResponse::json({{"error", "bad_verification_code"}}),
       FakeResponse::json({{"login", "octo"}}), 0, std::nullopt},
      {"exchange refused", FakeResponse::json({{"message", "nope"}}, 401), FakeResponse::json({{"login", "octo"}}), 0,
       std::nullopt},
      {"no scope", FakeResponse::json({{"access_token", "t"}}), FakeResponse::json({{"login", "octo"}}), 1,
       std::nullopt},
      {"identity refused", FakeResponse::json({{"access_token", "t"}, {"scope", "repo"}}),
       FakeResponse::json({{"message", "Bad credentials"}}, 401), 1, std::nullopt},
      {"no login", FakeResponse::json({{"access_token", "t"}, {"scope", "repo"}}), FakeResponse::json({{"id", 1}}), 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    github_.clear_requests();
    // Setting a route again replaces the answers of the previous case.
    github_.on("POST", "/login/oauth/access_token", c.token);
    github_.on("GET", "/user", c.identity);

    // Each case needs a fresh start, because a state is used up by its first return.
    auto back = come_back(start("https://app.example.com/done"));
    ASSERT_EQ(back.status, c.scopes ? 307 : 302) << back.body;
    EXPECT_EQ(github_.requests_to("/user").size(), c.identity_calls);
    const auto record = stored("octo");
    EXPECT_EQ(record.has_value(), c.scopes.has_value());
    if (c.scopes) {
      EXPECT_EQ(back.header("Location"), "https://app.example.com/done?user_identifier=octo");
      EXPECT_EQ(record->auth_scopes, *c.scopes);
      // Removes the record so that the next case can't find it and pass or fail on leftovers.
      host_.third_party_integration_service->delete_integration(client_id_, user_id_, "github", "octo");
    } else {
      // This callback URL has no query, so the error is added with "?".
      EXPECT_EQ(back.header("Location"), "https://app.example.com/done?error=integration_error");
    }
  }
}

// Without its client or the platform's public URL no link is handed out (503 naming the
// settings, no state stored) and no code is exchanged.
TEST_F(GithubOAuthTest, UnsetClientSettingsAnswer503AndExchangeNothing) {
  // Taken while the settings are complete, so the callback at the end fails for the missing secret
  // and not for a bad state.
  const std::string state = start();
  // Drops the lifetime noted by the start above. The emptiness check after the loop then covers
  // the refused starts alone.
  cache_->state_ttls.clear();
  // Each pair holds the setting to blank and the text the answer must contain. The two client
  // settings share one message.
  for (const auto& [setting, named] : std::vector<std::pair<std::string, std::string>>{
           {"GITHUB_CLIENT_ID", "GITHUB_CLIENT_ID and GITHUB_CLIENT_SECRET must be set to connect a GitHub account"},
           {"GITHUB_CLIENT_SECRET", "GITHUB_CLIENT_ID and GITHUB_CLIENT_SECRET must be set to connect a GitHub account"},
           {"VAXO_API_URL", "VAXO_API_URL must be set to connect a GitHub account"}}) {
    SCOPED_TRACE(setting);
    const std::string kept = config_->get_string(setting);
    // An empty value counts as unset. The plug-in isn't mounted again, so it must see the change
    // while running.
    config_->set_override(setting, "");
    auto started = client_->post("/connectors/github/integrations",
                                 Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/"}}, headers_);
    EXPECT_EQ(started.status, 503) << started.body;
    EXPECT_NE(started.body.find(named), std::string::npos) << started.body;
    // Put back so that the next pass lacks one setting and not two.
    config_->set_override(setting, kept);
  }
  EXPECT_TRUE(cache_->state_ttls.empty());

  config_->set_override("GITHUB_CLIENT_SECRET", "");
  auto back = come_back(state);
  EXPECT_EQ(back.status, 302);
  // The browser is already on its way back at this point, so the failure is a redirect to the
  // caller's URL and not a 503.
  EXPECT_EQ(back.header("Location"), "https://app.example.com/done?x=1&error=integration_error");
  EXPECT_TRUE(github_.requests_to("/login/oauth/access_token").empty());
}

}  // namespace
