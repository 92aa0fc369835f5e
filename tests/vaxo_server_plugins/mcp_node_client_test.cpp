// The official MCP TypeScript SDK client against a real server serving the demo plug-in through
// the HTTP binding and the MCP handler.
#include "mcp_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_server.h"
#include "support/forwarding_cache.h"
#include "support/node_client.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_web/server.h"

using namespace mcp67_test;

namespace {

class McpNodeClient : public ::testing::TestWithParam<bool> {};

TEST_P(McpNodeClient, ListsAndCallsPluginTools) {
  VAXO_REQUIRE_NODE_CLIENT();
  const bool google = GetParam();
  EnvGuard env;
  env.set("GOOGLE_CLIENT_ID", google ? "cid" : nullptr);
  env.set("GOOGLE_CLIENT_SECRET", google ? "secret" : nullptr);
  McpHost host;
  host.mount();
  vaxo_web::ServerOptions o;
  o.port = 0;
  o.io_threads = 1;
  o.workers = 2;
  vaxo_web::Server http(host.app, o);
  http.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/demo/mcp";

  const Json calls = Json::array({
      {{"name", "demo_echo_message"}, {"arguments", {{"request", {{"message", "hello"}, {"count", 2}}}}}},
      {{"name", "demo_echo_message"}, {"arguments", {{"request", {{"count", "many"}}}}}},
      {{"name", "check_user_has_demo_integration"}, {"arguments", Json::object()}},
      {{"name", "demo_boom"}, {"arguments", {{"request", {{"message", "x"}}}}}},
  });
  Json out = vaxo_test::call_plugin_tools(url, {{"X-Api-Key", host.api_key + ":" + host.user_token}}, calls);
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["serverVersion"]["name"], "vaxo_demo");
  std::vector<std::string> names;
  for (const auto& t : out["tools"]) names.push_back(t["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "demo_echo_message"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "demo_upload_file"), names.end());

  const Json& good = out["results"][0];
  EXPECT_EQ(good["isError"], false) << good.dump();
  EXPECT_EQ(good["structuredContent"]["data"],
            (Json{{"message", "hello"}, {"count", 2}, {"api_key", host.api_key}}));
  // Failures keep their {"error": message} result and are flagged as errors: an argument
  // error and the handler's own error.
  const Json& bad = out["results"][1];
  EXPECT_EQ(bad["isError"], true) << bad.dump();
  ASSERT_TRUE(bad["structuredContent"].contains("error")) << bad.dump();
  EXPECT_EQ(Json::parse(bad["content"][0]["text"].get<std::string>()), bad["structuredContent"]);
  EXPECT_EQ(out["results"][2]["content"][0]["text"], "true");
  const Json& boom = out["results"][3];
  EXPECT_EQ(boom["isError"], true) << boom.dump();
  EXPECT_EQ(boom["structuredContent"], (Json{{"error", "kaput"}})) << boom.dump();
  EXPECT_EQ(boom["content"][0]["text"], R"({"error":"kaput"})") << boom.dump();

  // A key that names no client: the tool call's error (or, with sign-in on, refused at the door).
  auto [status, text] = vaxo_test::run_plugin_client(url, {{"X-Api-Key", "wrong"}}, Json::array({calls[0]}));
  if (google) {
    EXPECT_NE(status, 0) << text;
    EXPECT_TRUE(text.find("401") != std::string::npos || text.find("invalid_token") != std::string::npos) << text;
  } else {
    ASSERT_EQ(status, 0) << text;
    Json refused = Json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(refused["results"][0]["isError"], true);
    EXPECT_EQ(refused["results"][0]["content"][0]["text"], "Invalid API key.");
  }
  http.stop();
}

INSTANTIATE_TEST_SUITE_P(SignIn, McpNodeClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "GoogleOn" : "GoogleOff"; });

// A loopback port that was free a moment ago (the sign-in needs the server's address before
// the server starts, for the URLs it writes into its metadata).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// The host cache with one blink of its Redis: while `blinks` is above 0, reading an access token
// fails as a Redis out of reach does, once a read.
class BlinkingCache : public vaxo_test::ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  std::atomic<int> blinks{0};
  std::optional<std::string> get(const std::string& key) override {
    if (key.find(":access:") != std::string::npos && blinks.fetch_sub(1) > 0) {
      throw vaxo_core::InfrastructureError("Cannot reach Redis at 10.1.2.3:6379 (VAXO_REDIS_URL): Connection refused");
    }
    return inner_->get(key);
  }
};

// Google sign-in as an MCP application does it with the SDK: discovery from the 401, dynamic
// registration, authorization with PKCE through our consent page and Google (faked on
// loopback), the token, then tool calls that run as the platform user of that Google identity.
// Redis blinks once right after the first signed-in call: the client is answered 503 and
// connects again with the tokens it has, neither refreshing them nor signing in again.
TEST(McpNodeClientSignIn, GoogleSignInThroughTheSdkClient) {
  VAXO_REQUIRE_NODE_CLIENT();
  const std::string email = "dev@example.com";
  // What Google grants for the scopes our sign-in asks for.
  const char* const kGranted =
      "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile";
  vaxo_test::FakeServer google;
  google.on("POST", "/token",
            vaxo_test::FakeResponse::json({{"access_token", "google-access"},
                                           {"expires_in", 3599},
                                           {"token_type", "Bearer"},
                                           {"scope", kGranted},
                                           {"refresh_token", "google-refresh"}}));
  const Json tokeninfo{{"azp", "cid"},         {"aud", "cid"},    {"sub", "1234"},
                       {"scope", kGranted},    {"expires_in", "3599"}, {"email", email},
                       {"email_verified", "true"}};
  std::shared_ptr<BlinkingCache> cache;
  google.on("GET", "/tokeninfo", [&](const vaxo_test::RecordedRequest&) {
    if (cache) cache->blinks = 1;  // the next call's check meets Redis gone
    return vaxo_test::FakeResponse::json(tokeninfo);
  });
  google.on("GET", "/userinfo",
            vaxo_test::FakeResponse::json({{"sub", "1234"}, {"email", email}, {"email_verified", true}}));

  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  McpHost host;
  EnvGuard env{{"GOOGLE_CLIENT_ID", "cid"},
               {"GOOGLE_CLIENT_SECRET", "google-secret"},
               {"VAXO_API_URL", base.c_str()},
               {"ALLOWED_EMAIL_DOMAIN", "example.com"},
               {"VAXO_API_KEY", host.api_key.c_str()}};
  const std::string token_url = google.url("/token"), tokeninfo_url = google.url("/tokeninfo"),
                    userinfo_url = google.url("/userinfo");
  env.set("GOOGLE_TOKEN_URL", token_url.c_str());
  env.set("GOOGLE_TOKENINFO_URL", tokeninfo_url.c_str());
  env.set("GOOGLE_USERINFO_URL", userinfo_url.c_str());
  cache = std::make_shared<BlinkingCache>(host.services.cache);
  host.services.cache = cache;
  host.mount();
  vaxo_web::ServerOptions o;
  o.port = static_cast<unsigned short>(port);
  o.io_threads = 1;
  o.workers = 2;
  vaxo_web::Server http(host.app, o);
  http.start();

  const Json calls = Json::array({
      {{"name", "demo_echo_message"}, {"arguments", {{"request", {{"message", "signed in"}}}}}},
      {{"name", "check_user_has_demo_integration"}, {"arguments", Json::object()}},
  });
  auto [status, text] = vaxo_test::run_command(
      "node " + vaxo_test::shell_quote((vaxo_test::mcp_client_dir() / "mcp_oauth.mjs").string()) + " " +
      vaxo_test::shell_quote(base + "/demo/mcp") + " google-code " + vaxo_test::shell_quote(calls.dump()) + " 2>&1");
  http.stop();
  ASSERT_EQ(status, 0) << text;
  const Json out = Json::parse(text.substr(0, text.find('\n')));

  // The authorization went to our server, then to Google with our client and our callback.
  EXPECT_EQ(out["authorizationUrl"].get<std::string>().rfind(base + "/authorize?", 0), 0u) << out.dump();
  const std::string provider = out["providerUrl"];
  EXPECT_EQ(provider.rfind(hm::GOOGLE_AUTHORIZATION_ENDPOINT, 0), 0u) << provider;
  EXPECT_NE(provider.find("client_id=cid"), std::string::npos) << provider;
  EXPECT_NE(provider.find("scope=" + vaxo_web::percent_encode(kGranted)), std::string::npos) << provider;
  EXPECT_NE(provider.find("redirect_uri=" + vaxo_web::percent_encode(base + "/callback")), std::string::npos) << provider;
  EXPECT_EQ(out["tokenType"], "Bearer");
  // One 503, then the same registration and tokens again: no refresh, no second sign-in.
  EXPECT_EQ(out["unavailable"], Json::array({503})) << out.dump();
  EXPECT_EQ(out["authorizations"], 1);
  EXPECT_EQ(out["registrations"], 1);
  EXPECT_EQ(out["tokenSaves"], 1);
  const auto exchanges = google.requests_to("/token");
  ASSERT_EQ(exchanges.size(), 1u);
  const auto form = exchanges[0].form();
  EXPECT_EQ(form.at("code"), "google-code");
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_FALSE(form.at("code_verifier").empty());

  std::vector<std::string> names = out["tools"];
  EXPECT_NE(std::find(names.begin(), names.end(), "demo_echo_message"), names.end());
  // The tool ran as the platform user of the Google identity, under the configured client.
  const Json& echo = out["results"][0];
  EXPECT_EQ(echo["isError"], false) << echo.dump();
  EXPECT_EQ(echo["structuredContent"]["data"]["message"], "signed in") << echo.dump();
  EXPECT_EQ(echo["structuredContent"]["data"]["api_key"], host.api_key) << echo.dump();
  EXPECT_EQ(out["results"][1]["content"][0]["text"], "true") << out["results"][1].dump();
  EXPECT_TRUE(host.services.user_service->get_user_by_identifier(host.api_key, email));
}

}  // namespace
