// The official MCP TypeScript SDK client against a real server serving the demo plug-in through
// the HTTP binding and the MCP handler.
#include "mcp_fixture.h"

#include "support/node_client.h"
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
  const Json& bad = out["results"][1];
  EXPECT_EQ(bad["isError"], false) << bad.dump();
  EXPECT_TRUE(bad["structuredContent"].contains("error")) << bad.dump();
  EXPECT_EQ(out["results"][2]["content"][0]["text"], "true");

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

}  // namespace
