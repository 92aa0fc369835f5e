// X plug-in end to end over the HTTP binding, on real host services (SQLite store in a
// temporary folder, in-process cache) and a fake X on loopback: the OAuth2 + PKCE connection,
// the integration routes, the per-request credential and its refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/fake_server.h"
#include "support/signed_in_user.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/common/helper/integration.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/twitter/helpers/token.h"
#include "vaxo_server_plugins/twitter/plugin.h"
#include "vaxo_web/test_client.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::FakeServer;
using vaxo_test::RecordedRequest;
namespace tw = vaxo_server_plugins::twitter;
namespace common = vaxo_server_plugins::common;

// Writes the local time shifted by the given seconds in the form a stored credential uses for
// expires_at. expires_in(-1) is a token that ran out a second ago, expires_in(60) one that is good
// for another minute.
std::string expires_in(long long seconds) {
  auto t = tw::helpers::local_now();
  t.wall += std::chrono::seconds(seconds);
  return vaxo_core::isoformat(t);
}

// A complete answer of the token endpoint. Scopes come as one text separated by spaces, and tests
// that need a damaged answer alter the result.
Json token_answer(const std::string& access, const std::string& refresh,
                  const std::string& scope = "tweet.read users.read offline.access") {
  Json j = {{"token_type", "bearer"}, {"expires_in", 7200}, {"access_token", access}, {"scope", scope}};
  // An empty argument means no refresh_token member at all. Tests that want the member present but
  // null or empty set it themselves.
  if (!refresh.empty()) j["refresh_token"] = refresh;
  return j;
}

// Runs the plug-in behind the real HTTP binding, so requests pass authentication, routing and
// error handling. Tests prepare state through host_, call through client_ and then look at what
// reached x_.
class TwitterPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters inside the buffer it is given, so it needs a writable
    // string. Each test gets a folder, and with it a database, of its own.
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-twitter-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto config = std::make_shared<vaxo_core::ConfigService>();
    config->set_override("VAXO_DATABASE_URL", (dir_ / "vaxo.db").string());
    config->set_override("VAXO_API_URL", "https://vaxo.example.com");
    config->set_override("TWITTER_CLIENT_ID", "client-id");
    config->set_override("TWITTER_CLIENT_SECRET", "client-secret");
    // The link, the token exchange and the API calls share one fake server and are told apart by
    // path alone.
    for (const char* key : {"TWITTER_API_BASE_URL", "TWITTER_AUTHORIZATION_BASE_URL", "TWITTER_TOKEN_BASE_URL"})
      config->set_override(key, x_.base_url());
    // The cache is replaced before the plug-in is made from host_, so that the plug-in works on
    // the same cache through which a test later holds the refresh lock.
    host_ = vaxo_core::make_host_services(config, dir_);
    host_.cache = std::make_shared<vaxo_core::InProcessCacheService>();
    // Creates the calling client and user. Their ids are kept because stored integrations are
    // looked up by them, and the headers because they authenticate the requests.
    auto who = vaxo_test::sign_in_user(host_);
    client_id_ = who.client_id;
    api_key_ = who.api_key;
    user_id_ = who.user_id;
    headers_ = who.headers;

    plugin_ = tw::make_twitter_plugin(host_);
    app_ = std::make_shared<vaxo_web::App>();
    common::register_integration_error_handlers(*app_);
    // The handler is kept as a member so that it lives as long as the app it is mounted on.
    binding_ = vaxo_server_plugins::handler::mount_http_plugins(
        *app_, {plugin_},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    client_ = std::make_unique<vaxo_web::TestClient>(app_);

    x_.on("POST", "/2/oauth2/revoke", FakeResponse::json({{"revoked", true}}));
    // Echoes the Authorization header as the tweet's text, so a test can read from the plug-in's
    // own answer which token reached X.
    x_.on("GET", "/2/tweets", [](const RecordedRequest& r) {
      return FakeResponse::json({{"data", {{{"id", r.query.at("ids")}, {"text", r.header("Authorization")}}}}});
    });
  }
  // Lets go of things in the reverse order of their creation, and clears host_ so the services
  // release the database before its folder is deleted. The error_code overload keeps a failed
  // deletion from throwing out of the teardown.
  void TearDown() override {
    client_.reset();
    binding_.reset();
    app_.reset();
    plugin_.reset();
    host_ = {};
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes an integration straight into the store, skipping the OAuth2 round, so a test can choose
  // tokens and expiry freely.
  void store(const std::string& user_identifier, const Json& credential,
             std::vector<std::string> scopes = {"tweet.read"}) {
    vaxo_core::ThirdPartyIntegrationAuth record;
    record.client_id = client_id_;
    record.user_id = user_id_;
    record.connector = "twitter";
    record.user_identifier = user_identifier;
    // The credential is stored as JSON text, which is why tests parse auth_string before comparing
    // members.
    record.auth_string = credential.dump();
    record.auth_scopes = std::move(scopes);
    host_.third_party_integration_service->create_integration(record);
  }
  // Empty when the user has no such account. Tests rely on that to prove a deletion.
  std::optional<vaxo_core::ThirdPartyIntegrationAuth> stored(const std::string& user_identifier) {
    return host_.third_party_integration_service->get_integration(client_id_, user_id_, "twitter", user_identifier);
  }
  // The bearer token that reached X for one /get_tweets call.
  vaxo_web::Response get_tweets(vaxo_web::Headers headers) {
    return client_->post("/connectors/twitter/get_tweets", Json{{"ids", {"5"}}}, std::move(headers));
  }

  // Declared first and therefore destroyed last, after everything that may still hold its address.
  FakeServer x_;
  std::filesystem::path dir_;
  vaxo_core::HostServices host_;
  std::string client_id_, user_id_, api_key_;
  vaxo_web::Headers headers_;
  std::shared_ptr<tw::TwitterApiPlugin> plugin_;
  std::shared_ptr<vaxo_web::App> app_;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding_;
  std::unique_ptr<vaxo_web::TestClient> client_;
};

// Pins the plug-in's own endpoints, in order and with their handler names, apart from the routes
// for connecting accounts.
TEST_F(TwitterPluginTest, RoutesOfThePlugin) {
  std::vector<std::pair<std::string, std::string>> own;
  // path[1] is the first letter after the slash. "/integrations" is dropped by the search for
  // "integration", and "/success-authorize-callback" by its 's'. A new route starting with 'a' or
  // 's' would be skipped as well and never show up in the comparison.
  for (const auto& r : plugin_->router->get_routes())
    if (r.path.find("integration") == std::string::npos && r.path[1] != 'a' && r.path[1] != 's')
      own.emplace_back(r.path, r.handler->name());
  EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{
                     {"/tweet_search", "search"}, {"/get_tweets", "get_tweets"}, {"/get_thread", "get_thread"},
                     {"/get-users", "get_users"}}));
  // Accounts are connected through OAuth2 here, so handing in a configuration directly is refused.
  EXPECT_THROW(plugin_->initialize_custom_configuration(Json::object(), {}), std::logic_error);
}

// Follows one account through its whole life: link, callback, token exchange, profile lookup,
// stored record, refused replay and first use. Later steps need values from earlier ones, so the
// order matters.
TEST_F(TwitterPluginTest, OAuth2WithPkceThroughTheBinding) {
  x_.on("POST", "/2/oauth2/token", FakeResponse::json(token_answer("AT1", "RT1")));
  x_.on("GET", "/2/users/me", FakeResponse::json({{"data", {{"id", "7"}, {"name", "Jane"}, {"username", "jane_x"}}}}));

  auto started = client_->post("/connectors/twitter/integrations",
                               Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/done?x=1"}},
                               headers_);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = started.json_body()["data"]["url"];
  const std::string auth_base = x_.base_url() + "/i/oauth2/authorize?";
  // rfind with position 0 can match at the start only, which makes this a prefix check.
  ASSERT_EQ(url.rfind(auth_base, 0), 0u) << url;
  const std::string query = url.substr(auth_base.size());
  // Checked on the raw text, before parsing, because decoding would hide how it was encoded: ':'
  // and '/' as %3A and %2F, the spaces between scopes as '+'.
  EXPECT_NE(query.find("redirect_uri=https%3A%2F%2Fvaxo.example.com%2Fconnectors%2Ftwitter%2Fsuccess-authorize-"
                       "callback&scope=tweet.read+users.email+users.read+follows.read+space.read+list.read+offline."
                       "access&"),
            std::string::npos)
      << query;
  // The parser yields pairs in the order of the URL. keys keeps that order for the comparison, q
  // gives access by name.
  auto params = vaxo_http::parse_query(query);
  std::vector<std::string> keys;
  std::map<std::string, std::string> q;
  for (const auto& [k, v] : params) {
    keys.push_back(k);
    q[k] = v;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                            "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(q["client_id"], "client-id");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  const std::string challenge = q["code_challenge"];
  // An S256 challenge is a SHA-256 digest in base64url without padding: 256 bits at 6 bits a
  // character need 43 characters.
  EXPECT_EQ(challenge.size(), 43u);
  // The state can be decoded from the link alone and says whose account is being connected.
  const Json state_data = common::helper::IntegrationHelper::decode_state(q["state"]);
  EXPECT_EQ(state_data["client_id"], client_id_);
  EXPECT_EQ(state_data["user_id"], user_id_);

  // Sent without the user's headers: the browser coming back from X has neither API key nor bearer
  // token, so the state has to identify client and user.
  auto back = client_->get("/connectors/twitter/success-authorize-callback?state=" +
                           vaxo_http::url_encode(q["state"]) + "&code=the-code");
  ASSERT_EQ(back.status, 307) << back.body;
  // The callback URL already had a query, x=1, so the identifier is joined with '&' and the
  // caller's own parameter survives.
  EXPECT_EQ(back.header("Location"), "https://app.example.com/done?x=1&user_identifier=jane_x");

  auto token_calls = x_.requests_to("/2/oauth2/token");
  ASSERT_EQ(token_calls.size(), 1u);
  auto form = token_calls[0].form();
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_EQ(form.at("code"), "the-code");
  // Must equal the redirect_uri of the link, since OAuth2 requires both steps to name the same
  // address.
  EXPECT_EQ(form.at("redirect_uri"), "https://vaxo.example.com/connectors/twitter/success-authorize-callback");
  // The client identifies itself in the Basic header checked below, so its id is not repeated in
  // the form.
  EXPECT_FALSE(form.count("client_id"));
  const std::string verifier = form.at("code_verifier");
  // Hashing the verifier sent now must give the challenge sent in the link. That match is how the
  // token endpoint knows both steps come from the same party.
  EXPECT_EQ(tw::TwitterApiPlugin::_create_code_challenge(verifier), challenge);
  // the verifier stays on the server: neither in the URL nor in the state
  EXPECT_EQ(url.find(verifier), std::string::npos);
  EXPECT_EQ(state_data.dump().find(verifier), std::string::npos);
  EXPECT_EQ(token_calls[0].header("Authorization"), "Basic " + vaxo_core::base64_encode("client-id:client-secret"));
  auto me = x_.requests_to("/2/users/me");
  ASSERT_EQ(me.size(), 1u);
  // The new access token is used at once to ask whose account it is. The username in that answer
  // becomes the record's user_identifier.
  EXPECT_EQ(me[0].header("Authorization"), "Bearer AT1");
  EXPECT_EQ(me[0].query.at("user.fields"), "id,name,username");

  auto record = stored("jane_x");
  ASSERT_TRUE(record.has_value());
  // These are the scopes granted in the token answer, split at the spaces. The link asked for
  // seven, the answer grants three, and the three are stored.
  EXPECT_EQ(record->auth_scopes, (std::vector<std::string>{"tweet.read", "users.read", "offline.access"}));
  const Json credential = Json::parse(record->auth_string);
  std::vector<std::string> members;
  for (auto it = credential.begin(); it != credential.end(); ++it) members.push_back(it.key());
  // scope is missing because it moved to auth_scopes, and expires_at is added at the end. The
  // order is compared too, so the stored text keeps the order of X's answer.
  EXPECT_EQ(members,
            (std::vector<std::string>{"token_type", "expires_in", "access_token", "refresh_token", "expires_at"}));
  const auto expires_at = vaxo_core::parse_iso8601(credential["expires_at"].get<std::string>());
  // The expiry is local time without an offset, the same form local_now gives, so the two can be
  // subtracted and compared directly.
  EXPECT_FALSE(expires_at.is_aware());
  // The answer's 7200 seconds counted from now, with five seconds of slack for the time the test
  // itself takes.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(expires_at.wall - tw::helpers::local_now().wall).count(),
              7200, 5);

  // The state (and with it the verifier) serves once.
  auto again = client_->get("/connectors/twitter/success-authorize-callback?state=" +
                            vaxo_http::url_encode(q["state"]) + "&code=the-code");
  EXPECT_NE(again.status, 307);
  // Still one exchange: the second callback was turned down before the code went to X again.
  EXPECT_EQ(x_.requests_to("/2/oauth2/token").size(), 1u);

  // The integration serves the tweet routes.
  auto search_answer = Json::parse(R"({"data":[{"id":"1","text":"hi"}],"meta":{"result_count":1}})");
  x_.on("GET", "/2/tweets/search/recent", FakeResponse::json(search_answer));
  // Uses the token stored by the callback, which shows that the saved record works for ordinary
  // calls without further setup.
  auto found = client_->post("/connectors/twitter/tweet_search", Json{{"query", " hi "}, {"lang", "en"}}, headers_);
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json_body()["data"], search_answer);
  auto search = x_.requests_to("/2/tweets/search/recent").at(0);
  EXPECT_EQ(search.header("Authorization"), "Bearer AT1");
  EXPECT_EQ(search.query.at("query"), "hi lang:en");
}

// The body is a complete token answer and just the status differs: 201 is not the expected 200, so
// the exchange counts as failed.
TEST_F(TwitterPluginTest, FailedTokenExchangeRedirectsWithTheErrorAndStoresNothing) {
  x_.on("POST", "/2/oauth2/token", FakeResponse::json(token_answer("AT1", "RT1"), 201));
  // Calls the plug-in directly for the link, since this test is about the callback and not about
  // the route that starts the connection.
  const std::string url = plugin_->initialize_authorization(
      "https://app.example.com/done", vaxo_server_plugins::handler::ExposedDefaultHeaders::from_headers(headers_));
  std::string state;
  // The parser decodes the state, so it has to be encoded again before it goes into the callback
  // URL.
  for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1)))
    if (k == "state") state = v;
  auto back =
      client_->get("/connectors/twitter/success-authorize-callback?code=c&state=" + vaxo_http::url_encode(state));
  // The two outcomes differ by status as well as by query: 302 with an error, 307 after success.
  EXPECT_EQ(back.status, 302);
  EXPECT_EQ(back.header("Location"), "https://app.example.com/done?error=integration_error");
  EXPECT_FALSE(host_.third_party_integration_service->has_integration(client_id_, user_id_, "twitter"));
  // The profile lookup comes after the exchange, so a failed exchange must not reach it.
  EXPECT_TRUE(x_.requests_to("/2/users/me").empty());
}

// The callback's token answer as every later call will use it: an access token that cannot
// travel in a header is refused before anything is asked or stored; a null or empty refresh
// token is none and is not stored.
TEST_F(TwitterPluginTest, CallbackStoresOnlyTokensThatCanBeSent) {
  x_.on("GET", "/2/users/me", FakeResponse::json({{"data", {{"id", "7"}, {"name", "Jane"}, {"username", "jane_x"}}}}));
  // One full round with the given token answer. Each round needs a link of its own because a state
  // is accepted once.
  const auto callback = [&](const Json& answer) {
    x_.on("POST", "/2/oauth2/token", FakeResponse::json(answer));
    const std::string url = plugin_->initialize_authorization(
        "https://app.example.com/done", vaxo_server_plugins::handler::ExposedDefaultHeaders::from_headers(headers_));
    std::string state;
    for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1)))
      if (k == "state") state = v;
    return client_->get("/connectors/twitter/success-authorize-callback?code=c&state=" + vaxo_http::url_encode(state));
  };
  // A carriage return and line feed would end the Authorization header early and turn the rest of
  // the token into a header of its own.
  auto back = callback(token_answer("AT1\r\nX-Injected: 1", "RT1"));
  EXPECT_EQ(back.status, 302);
  EXPECT_EQ(back.header("Location"), "https://app.example.com/done?error=integration_error");
  EXPECT_TRUE(x_.requests_to("/2/users/me").empty());
  EXPECT_FALSE(host_.third_party_integration_service->has_integration(client_id_, user_id_, "twitter"));

  // Set by hand on the answer, because token_answer drops an empty refresh token instead of
  // sending it.
  for (const Json& refresh : {Json(nullptr), Json("")}) {
    SCOPED_TRACE(refresh.dump());
    Json answer = token_answer("AT1", "");
    answer["refresh_token"] = refresh;
    back = callback(answer);
    ASSERT_EQ(back.status, 307) << back.body;
    const Json credential = Json::parse(stored("jane_x")->auth_string);
    EXPECT_EQ(credential["access_token"], "AT1");
    EXPECT_FALSE(credential.contains("refresh_token")) << credential.dump();
    // Clears the account so that the next round's record can come from that round alone.
    host_.third_party_integration_service->delete_integration(client_id_, user_id_, "twitter", "jane_x");
  }
}

// Without its client or the platform's public URL no link is handed out (503 naming the
// settings, no state stored) and no code is exchanged.
TEST_F(TwitterPluginTest, UnsetClientSettingsAnswer503AndExchangeNothing) {
  // The link is made while the settings are complete. Its state is needed at the end, where a
  // setting disappears between link and callback.
  const std::string url = plugin_->initialize_authorization(
      "https://app.example.com/done", vaxo_server_plugins::handler::ExposedDefaultHeaders::from_headers(headers_));
  std::string state;
  for (const auto& [k, v] : vaxo_http::parse_query(url.substr(url.find('?') + 1)))
    if (k == "state") state = v;
  // Pairs of the setting to blank and the text the answer must contain. The client's id and secret
  // share one message because both are needed together.
  for (const auto& [setting, named] : std::vector<std::pair<std::string, std::string>>{
           {"TWITTER_CLIENT_ID", "TWITTER_CLIENT_ID and TWITTER_CLIENT_SECRET must be set to connect an X account"},
           {"TWITTER_CLIENT_SECRET", "TWITTER_CLIENT_ID and TWITTER_CLIENT_SECRET must be set to connect an X account"},
           {"VAXO_API_URL", "VAXO_API_URL must be set to connect an X account"}}) {
    SCOPED_TRACE(setting);
    // Put back at the end of the round, so exactly one setting is missing at a time and the
    // message can be tied to it.
    const std::string kept = host_.config->get_string(setting);
    host_.config->set_override(setting, "");
    auto started = client_->post("/connectors/twitter/integrations",
                                 Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/"}}, headers_);
    EXPECT_EQ(started.status, 503) << started.body;
    EXPECT_NE(started.body.find(named), std::string::npos) << started.body;
    host_.config->set_override(setting, kept);
  }
  // The state is still valid here, so the missing secret is what stops the callback. The user is
  // already on the way back from X and gets a redirect with an error instead of a 503.
  host_.config->set_override("TWITTER_CLIENT_SECRET", "");
  auto back = client_->get("/connectors/twitter/success-authorize-callback?code=c&state=" + vaxo_http::url_encode(state));
  EXPECT_EQ(back.status, 302);
  EXPECT_EQ(back.header("Location"), "https://app.example.com/done?error=integration_error");
  EXPECT_TRUE(x_.requests_to("/2/oauth2/token").empty());
}

TEST_F(TwitterPluginTest, FreshTokenIsUsedAsItIsAndMissingIntegrationIsNamed) {
  // No account is stored and no header names one, so the error speaks of the DEFAULT account.
  auto missing = get_tweets(headers_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body()["detail"],
            "Integration does not exist: No DEFAULT account found on twitter. Please integrate first.");

  // A minute of remaining life counts as fresh. Refreshing a minute or more ahead of expiry would
  // break this test.
  store("jane_x", {{"access_token", "AT-fresh"}, {"refresh_token", "RT"}, {"expires_at", expires_in(60)}});
  auto ok = get_tweets(headers_);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The outer data is the binding's envelope, the inner one belongs to X's document.
  EXPECT_EQ(ok.json_body()["data"]["data"][0]["text"], "Bearer AT-fresh");
  EXPECT_TRUE(x_.requests_to("/2/oauth2/token").empty());

  auto named = headers_;
  // This header picks an account by name. jane_x exists by now, so the error shows that an unknown
  // name does not fall back to the default account.
  named.set("x-vaxo-integration", "someone_else");
  EXPECT_EQ(get_tweets(named).json_body()["detail"],
            "Integration does not exist: No someone_else account found on twitter. Please integrate first.");
}

// An expired token is replaced within the request that needs it: the caller sees a plain 200, and
// the new credential is saved for the next call.
TEST_F(TwitterPluginTest, ExpiredTokenIsRefreshedAndSaved) {
  store("jane_x", {{"access_token", "AT-old"}, {"refresh_token", "RT-old"}, {"expires_at", expires_in(-1)}});
  x_.on("POST", "/2/oauth2/token", FakeResponse::json(token_answer("AT-new", "RT-new")));
  auto ok = get_tweets(headers_);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json_body()["data"]["data"][0]["text"], "Bearer AT-new");

  auto calls = x_.requests_to("/2/oauth2/token");
  ASSERT_EQ(calls.size(), 1u);
  // The exact form, member order included. The client's identity is again in the Basic header and
  // not in the body.
  EXPECT_EQ(calls[0].body, "grant_type=refresh_token&refresh_token=RT-old");
  EXPECT_EQ(calls[0].header("Authorization"), "Basic " + vaxo_core::base64_encode("client-id:client-secret"));
  auto record = stored("jane_x");
  const Json credential = Json::parse(record->auth_string);
  EXPECT_EQ(credential["access_token"], "AT-new");
  EXPECT_EQ(credential["refresh_token"], "RT-new");
  // The scopes of the answer go to the record's auth_scopes, where they replace the single
  // tweet.read that store() put there.
  EXPECT_FALSE(credential.contains("scope"));
  EXPECT_EQ(record->auth_scopes, (std::vector<std::string>{"tweet.read", "users.read", "offline.access"}));

  // The next request uses the saved token without another refresh.
  EXPECT_EQ(get_tweets(headers_).json_body()["data"]["data"][0]["text"], "Bearer AT-new");
  EXPECT_EQ(x_.requests_to("/2/oauth2/token").size(), 1u);
}

// Each refresh hands out a new refresh token, so a second request sending the old one could fail
// or overwrite the newer pair. One request has to refresh while the others wait for its result.
TEST_F(TwitterPluginTest, ConcurrentRequestsSpendTheRefreshTokenOnce) {
  store("jane_x", {{"access_token", "AT-old"}, {"refresh_token", "RT-old"}, {"expires_at", expires_in(-1)}});
  // The delay holds the first refresh open for 300 ms, long enough for the other requests to find
  // the token expired and meet the one in progress.
  x_.on("POST", "/2/oauth2/token",
        FakeResponse::json(token_answer("AT-new", "RT-new")).with_delay(std::chrono::milliseconds(300)));
  std::vector<std::thread> threads;
  // The threads just count successes in an atomic, and the checks run after the joins on the
  // test's own thread.
  std::atomic<int> fresh{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto r = get_tweets(headers_);
      // A 200 is not enough: a request that went out with the old token would get one from the
      // fake X as well.
      if (r.status == 200 && r.json_body()["data"]["data"][0]["text"] == "Bearer AT-new") ++fresh;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 4);
  EXPECT_EQ(x_.requests_to("/2/oauth2/token").size(), 1u);
}

// Plays a second server process that holds the shared lock. The request must wait for it and then
// read the store again instead of refreshing on its own.
TEST_F(TwitterPluginTest, RefreshByAnotherProcessIsAwaitedAndUsed) {
  store("jane_x", {{"access_token", "AT-old"}, {"refresh_token", "RT-old"}, {"expires_at", expires_in(-1)}});
  auto record = *stored("jane_x");
  // Has to be built exactly as the plug-in builds it. With a different key the request would find
  // no lock and refresh by itself.
  const std::string lock_key = vaxo_core::CacheService::build_key("twitter", "refresh-lock", record.id);
  // Taken before the request starts, so the plug-in is sure to find it held.
  ASSERT_TRUE(host_.cache->set_if_absent(lock_key, "other-process", 30));
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Json refreshed = {{"access_token", "AT-other"}, {"refresh_token", "RT-other"}, {"expires_at", expires_in(3600)}};
    // Saved before the lock is released. In the other order the waiting request could wake up,
    // still find the expired token and refresh it.
    host_.third_party_integration_service->update_integration_auth(record, refreshed.dump(), {"tweet.read"});
    host_.cache->delete_(lock_key);
  });
  auto r = get_tweets(headers_);
  // Joined before the assertion, because leaving the test with a running std::thread object would
  // end the whole process.
  other.join();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["data"]["data"][0]["text"], "Bearer AT-other");
  EXPECT_TRUE(x_.requests_to("/2/oauth2/token").empty());
}

// Each part sends a different answer to the refresh of the same expired credential. As long as
// nothing is saved the token stays expired, so the next request tries again.
TEST_F(TwitterPluginTest, IncompleteRefreshAnswersNeverLoseTheRefreshToken) {
  // Kept as a value so the stored record can be compared as a whole after each failure.
  const Json old = {{"access_token", "AT-old"}, {"refresh_token", "RT-old"}, {"expires_at", expires_in(-1)}};
  store("jane_x", old);

  // An error status: nothing is saved.
  x_.on("POST", "/2/oauth2/token", FakeResponse::json({{"error", "invalid_request"}}, 400));
  auto r = get_tweets(headers_);
  EXPECT_EQ(r.status, 401);
  // X's own error body is passed on in the detail, and the status is 401, not the 502 of an
  // unreadable answer.
  EXPECT_EQ(r.json_body()["detail"], R"(Failed to exchange code for token: {"error":"invalid_request"})");
  EXPECT_EQ(Json::parse(stored("jane_x")->auth_string), old);

  // An answer lacking what the credential needs, or not JSON at all, is X's failure (502), not the
  // server's nor a missing thing's (404); nothing is saved.
  const auto without = [](const char* key) {
    Json answer = token_answer("AT-new", "RT-new");
    answer.erase(key);
    return answer;
  };
  Json text_lifetime = token_answer("AT-new", "RT-new");
  // The right number as text is still refused: the lifetime has to be a JSON number.
  text_lifetime["expires_in"] = "7200";
  Json endless = token_answer("AT-new", "RT-new");
  // The largest unsigned 64-bit value, 2^64 - 1. It is a whole number but does not fit a signed
  // count of seconds, so it is refused before any expiry is computed from it.
  endless["expires_in"] = 18446744073709551615ull;
  Json listed_scope = token_answer("AT-new", "RT-new");
  listed_scope["scope"] = Json::array({"tweet.read"});
  Json numbered_token = token_answer("AT-new", "RT-new");
  numbered_token["access_token"] = 12345;
  Json null_token = token_answer("AT-new", "RT-new");
  null_token["access_token"] = nullptr;
  Json listed_refresh = token_answer("AT-new", "RT-new");
  listed_refresh["refresh_token"] = Json::array({"RT-new"});
  const std::string unsendable = "the token answer has an access_token that cannot be sent in a header";
  // Pairs of an answer and the reason it must be refused with. The token with a zero byte gives
  // its length, 2 + 1 + 3 = 6, because a plain literal would end at that byte. An absent and a
  // null access_token count as the same, while an empty one has its own message.
  const std::vector<std::pair<Json, std::string>> unreadable = {
      {token_answer("AT-new\r\nX-Injected: 1", "RT-new"), unsendable},
      {token_answer("AT-new\n", "RT-new"), unsendable},
      {token_answer(std::string("AT\0new", 6), "RT-new"), unsendable},
      {without("access_token"), "the token answer has no access_token"},
      {null_token, "the token answer has no access_token"},
      {token_answer("", "RT-new"), "the token answer has an empty access_token"},
      {numbered_token, "the token answer has an access_token that is not a text"},
      {listed_refresh, "the token answer has a refresh_token that is not a text"},
      {without("expires_in"), "the token answer has no expires_in"},
      {text_lifetime, "the token answer has an expires_in that is not a whole number of seconds"},
      {endless, "the token answer has an expires_in that is not a whole number of seconds"},
      {without("scope"), "the token answer has no scope"},
      {listed_scope, "the token answer has a scope that is not a text"},
      {Json::array({token_answer("AT-new", "RT-new")}), "the token answer is not a JSON object"},
  };
  for (const auto& [answer, what] : unreadable) {
    SCOPED_TRACE(what);
    x_.on("POST", "/2/oauth2/token", FakeResponse::json(answer));
    r = get_tweets(headers_);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.json_body()["detail"], "Invalid Twitter API response: X answered unreadable data: " + what);
    // The refusal has to come before the save. A half-good answer written to the store would
    // replace RT-old, and the account would have to be connected again.
    EXPECT_EQ(Json::parse(stored("jane_x")->auth_string), old);
  }
  // A page of HTML, JSON cut off before its closing brace, and an empty body. All three claim to
  // be application/json, so the body decides and not the content type.
  for (const std::string body : {"<html>Bad gateway</html>", "{\"access_token\": \"AT-new\"", ""}) {
    SCOPED_TRACE(body);
    x_.on("POST", "/2/oauth2/token", FakeResponse::text(body, 200, "application/json"));
    r = get_tweets(headers_);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.json_body()["detail"], "Invalid Twitter API response: X answered unreadable data: the token answer is not JSON");
    EXPECT_EQ(Json::parse(stored("jane_x")->auth_string), old);
  }

  // No refresh token (absent, null or empty): the new access token is used and the stored
  // refresh token kept.
  for (const std::optional<Json>& refresh : {std::optional<Json>(), std::optional<Json>(nullptr), std::optional<Json>("")}) {
    SCOPED_TRACE(refresh ? refresh->dump() : "absent");
    // Puts the expired credential back. The round before saved a fresh token, and without this
    // reset no refresh would take place.
    host_.third_party_integration_service->update_integration_auth(*stored("jane_x"), old.dump(), {"tweet.read"});
    Json answer = token_answer("AT-new", "");
    // Leaves the member out for an empty optional. The other two rounds send it as null and as an
    // empty text.
    if (refresh) answer["refresh_token"] = *refresh;
    x_.on("POST", "/2/oauth2/token", FakeResponse::json(answer));
    r = get_tweets(headers_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["data"]["data"][0]["text"], "Bearer AT-new");
    const Json saved = Json::parse(stored("jane_x")->auth_string);
    EXPECT_EQ(saved["access_token"], "AT-new");
    // The merge goes one way: the new access token is taken over, and the old refresh token stays
    // because the answer has none to put in its place.
    EXPECT_EQ(saved["refresh_token"], "RT-old");
  }
}

// Removing an account tells X to drop its tokens first, but the local record goes whatever X
// answers.
TEST_F(TwitterPluginTest, RemovalRevokesTheTokensAndDeletes) {
  // Already expired, and the form below still carries AT: the tokens are revoked as stored,
  // without a refresh first.
  store("jane_x", {{"access_token", "AT"}, {"refresh_token", "RT"}, {"expires_at", expires_in(-100)}});
  store("no_refresh", {{"access_token", "AT2"}, {"expires_at", expires_in(100)}});
  x_.on("POST", "/2/oauth2/revoke", FakeResponse::json({{"error", "invalid_request"}}, 400));  // still removed

  auto r = client_->delete_("/connectors/twitter/integrations/jane_x", headers_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["data"], (Json{{"success", true}}));
  auto revokes = x_.requests_to("/2/oauth2/revoke");
  // One request for each token, the access token first.
  ASSERT_EQ(revokes.size(), 2u);
  EXPECT_EQ(revokes[0].body, "token=AT&token_type_hint=access_token");
  EXPECT_EQ(revokes[1].body, "token=RT&token_type_hint=refresh_token");
  EXPECT_EQ(revokes[0].header("Authorization"), "Basic " + vaxo_core::base64_encode("client-id:client-secret"));
  EXPECT_FALSE(stored("jane_x").has_value());

  x_.clear_requests();
  r = client_->delete_("/connectors/twitter/integrations/no_refresh", headers_);
  EXPECT_EQ(r.json_body()["data"], (Json{{"success", true}}));
  revokes = x_.requests_to("/2/oauth2/revoke");
  // This account has no refresh token, so one request is sent and no empty token with it.
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].body, "token=AT2&token_type_hint=access_token");
  EXPECT_FALSE(stored("no_refresh").has_value());

  x_.clear_requests();
  r = client_->delete_("/connectors/twitter/integrations/nobody", headers_);
  // Removing an unknown account is reported inside the envelope with success false, and the
  // message is the one the tweet routes give.
  EXPECT_EQ(r.json_body()["data"],
            (Json{{"success", false},
                  {"error", "Integration does not exist: No nobody account found on twitter. Please integrate first."}}));
  // The account is looked up before anything is revoked, so X hears nothing.
  EXPECT_EQ(x_.request_count(), 0u);
}

// The routes that manage stored accounts work on the store alone. Contacting X is left to the
// calls that need a token.
TEST_F(TwitterPluginTest, IntegrationReadSelectAndExistence) {
  EXPECT_EQ(client_->get("/connectors/twitter/integration-exists", headers_).json_body()["data"],
            (Json{{"has_integration", false}}));
  // One expired and one valid account, so that reading the first and then switching to the second
  // can be told apart by their tokens.
  store("jane_x", {{"access_token", "AT"}, {"refresh_token", "RT"}, {"expires_at", expires_in(-100)}});
  store("work_x", {{"access_token", "AT2"}, {"refresh_token", "RT2"}, {"expires_at", expires_in(100)}});
  EXPECT_EQ(client_->get("/connectors/twitter/integration-exists", headers_).json_body()["data"],
            (Json{{"has_integration", true}}));

  // Reading shows the record as stored, expired token included, and refreshes nothing.
  auto read = client_->get("/connectors/twitter/integrations/jane_x", headers_).json_body()["data"];
  EXPECT_EQ(read["user_identifier"], "jane_x");
  EXPECT_EQ(Json::parse(read["auth_string"].get<std::string>())["access_token"], "AT");
  EXPECT_TRUE(x_.requests_to("/2/oauth2/token").empty());

  // Makes work_x the account for requests that name none. The get_tweets call below sends no
  // account header and must go out with AT2.
  auto selected = client_->post("/connectors/twitter/integrations/work_x", Json::object(), headers_);
  EXPECT_EQ(selected.json_body()["data"], (Json{{"success", true}}));
  EXPECT_EQ(get_tweets(headers_).json_body()["data"]["data"][0]["text"], "Bearer AT2");
  EXPECT_EQ(client_->post("/connectors/twitter/integrations/ghost", Json::object(), headers_).json_body()["data"],
            (Json{{"success", false},
                  {"error", "Integration does not exist: No ghost account found on twitter. Please integrate first."}}));

  // A client without the right to read integrations.
  auto plain = host_.client_aware_service->create_client("plain", false);
  // A second client with a user and valid credentials of its own, so the refusal below comes from
  // the missing right and not from a failed login.
  auto user = host_.user_service->create_user(plain.api_key, "joe@example.com");
  vaxo_web::Headers other = {{"X-Api-Key", plain.api_key},
                             {"Authorization", "Bearer " + host_.token_service->create_token(user).token}};
  // This client has no jane_x account either. That the answer speaks of the right and not of a
  // missing account shows the right is checked first.
  EXPECT_EQ(client_->get("/connectors/twitter/integrations/jane_x", other).json_body()["data"],
            (Json{{"success", false}, {"error", "Client is not authorized to get integrations"}}));
}

}  // namespace
