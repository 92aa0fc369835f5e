// A real MCP client (the official TypeScript SDK, tests/mcp_client) against a real server.
#include <gtest/gtest.h>

#include "mcp_test_util.h"
#include "support/node_client.h"
#include "vaxo_web/server.h"

using namespace mcp_test;

namespace {

TEST(NodeSdkClient, InitializeListAndCallTools) {
  VAXO_REQUIRE_NODE_CLIENT();
  auto server = make_server();
  auto host = std::make_shared<vaxo_web::App>();
  host->mount("/github", server->http_app("/mcp", true));
  vaxo_web::ServerOptions o;
  o.port = 0;
  o.io_threads = 1;
  o.workers = 2;
  vaxo_web::Server http(host, o);
  http.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/github/mcp";

  auto [status, out] = vaxo_test::run_command("node " + (vaxo_test::mcp_client_dir() / "mcp_smoke.mjs").string() + " " + url);
  http.stop();
  ASSERT_EQ(status, 0) << out;
  auto line = out.substr(0, out.find('\n'));
  Json j = Json::parse(line);
  EXPECT_EQ(j["serverVersion"]["name"], "vaxo_test");
  EXPECT_TRUE(j["sessionId"].is_null());
  ASSERT_EQ(j["tools"].size(), 3u);
  EXPECT_EQ(j["tools"][0]["name"], "add");
  EXPECT_EQ(j["tools"][0]["inputSchema"]["required"], Json::array({"a", "b"}));
  EXPECT_EQ(j["good"]["isError"], false);
  EXPECT_EQ(j["good"]["structuredContent"]["sum"], 5);
  EXPECT_EQ(j["bad"]["isError"], true);
  EXPECT_NE(j["bad"]["content"][0]["text"].get<std::string>().find("validation error"), std::string::npos);
  EXPECT_EQ(j["unknown"]["code"], -32602);
}

}  // namespace
