// The tool "code_interpreter_execute_code" called by the official MCP TypeScript SDK client on a
// real server, with E2B faked on loopback: a run with a data set that creates a file, and the
// answer of a run whose sandbox cannot be made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "vaxo_server_plugins/mcp_fixture.h"
#include "support/node_client.h"
#include "vaxo_core/crypto.h"
#include "vaxo_server_plugins/code_interpreter/fake_e2b.h"
#include "vaxo_server_plugins/code_interpreter/plugin.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_web/server.h"

namespace {

using mcp67_test::EnvGuard;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using namespace vaxo_test::code_interpreter;
namespace h = vaxo_server_plugins::handler;

// Starts a real server with the code interpreter plug-in mounted over both HTTP and MCP, then has
// a Node client list the tools and call one twice. The first call sends rows, which reach the
// faked E2B as CSV, and gets back the printed text and the file the run created. The second comes
// after the E2B domain is emptied and gets an error as data. Both answers are collected and the
// server is stopped before the checks begin.
TEST(CodeInterpreterMcpClient, ExecuteCodeThroughTheSdkClient) {
  VAXO_REQUIRE_NODE_CLIENT();
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-ci-mcp-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so the pattern has to be a writable string.
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  EnvGuard env{{"GOOGLE_CLIENT_ID", nullptr}, {"GOOGLE_CLIENT_SECRET", nullptr}};
  FakeE2B e2b;
  e2b.execute_lines = {stdout_line("rows: 2\n"), end_line()};
  e2b.events_by_dir["/output"] = Json::array({create_event("out.csv")});
  e2b.downloads["/output/out.csv"] = FakeResponse::text("a,b\n1,2\n3,4\n", 200, "application/octet-stream");

  auto config = std::make_shared<vaxo_core::ConfigService>();
  e2b.configure(*config);
  config->set_override("E2B_API_KEY", kE2bApiKey);
  auto services = vaxo_core::make_host_services(config, dir);
  const std::string api_key = services.client_aware_service->create_client("agents").api_key;
  const auto user = services.user_service->create_user(api_key, "analyst@example.com");
  // Client key and user token travel joined by a colon, so the single X-Api-Key header identifies
  // both.
  const std::string key = api_key + ":" + services.token_service->create_token(user).token;
  auto plugin = vaxo_server_plugins::code_interpreter::make_code_interpreter_plugin(services);
  auto schema = std::make_shared<h::auth::ApiKeyAuthenticationSchema>(services.client_aware_service);
  auto app = std::make_shared<vaxo_web::App>();
  auto http_binding = h::mount_http_plugins(*app, {plugin}, schema);
  auto mcp = h::mcp::mount_mcp_plugins(*app, {plugin}, services, schema);
  vaxo_web::ServerOptions o;
  // Port 0 lets the system pick a free port, so the URL can be built only after start().
  o.port = 0;
  o.io_threads = 1;
  o.workers = 2;
  vaxo_web::Server server(app, o);
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/code_interpreter/mcp";

  const Json calls = Json::array({
      {{"name", "code_interpreter_execute_code"},
       {"arguments",
        {{"request",
          {{"code", "df.to_csv('/output/out.csv', index=False); print('rows:', len(df))"},
           {"data_source", Json::array({{{"a", 1}, {"b", 2}}, {{"a", 3}}})},
           {"output_dirs", {"/output"}}}}}}},
  });
  Json out = vaxo_test::call_plugin_tools(url, {{"X-Api-Key", key}}, calls);
  // The same call once the domain is gone: the error result as the tool's data.
  config->set_override("E2B_DOMAIN", "");
  Json failed = vaxo_test::call_plugin_tools(
      url, {{"X-Api-Key", key}},
      Json::array({{{"name", "code_interpreter_execute_code"}, {"arguments", {{"request", {{"code", "print(1)"}}}}}}}));
  // Stopping comes before the first ASSERT, because a failed ASSERT returns from the test at once.
  server.stop();
  ASSERT_TRUE(out.is_object()) << out.dump();

  const Json* tool = nullptr;
  for (const auto& t : out["tools"]) {
    if (t["name"] == "code_interpreter_execute_code") tool = &t;
  }
  ASSERT_NE(tool, nullptr) << out["tools"].dump();
  EXPECT_EQ((*tool)["description"],
            "Execute code in the sandbox.\n\n            Args:\n                request: Request containing execute "
            "code details\n                http_headers: HTTP headers\n            ");

  const Json& result = out["results"][0];
  EXPECT_EQ(result["isError"], false) << result.dump();
  const Json& data = result["structuredContent"]["data"];
  EXPECT_EQ(data["result"],
            "Code executed successfully (status: success).\nOutput: rows: 2\n\nDownloaded 1 file(s) created during "
            "execution:\n\n- **out.csv** (text/csv): `/output/out.csv`\n")
      << result.dump();
  EXPECT_EQ(data["artifacts"][0]["data"], vaxo_core::base64_encode("a,b\n1,2\n3,4\n"));
  EXPECT_EQ(result["structuredContent"]["meta"], nullptr);
  // The second row has no "b", so its cell stays empty: {"a": 3} becomes "3," under the header
  // "a,b".
  EXPECT_NE(e2b.server.requests_to("/files").at(0).body.find("a,b\n1,2\n3,\n"), std::string::npos);
  // Counted after both calls: the first run's sandbox was killed once, and the failed call added
  // no kill.
  EXPECT_EQ(e2b.kills(), 1u);

  ASSERT_TRUE(failed.is_object()) << failed.dump();
  const Json& text = failed["results"][0]["structuredContent"]["data"];
  ASSERT_TRUE(text.is_string()) << failed.dump();
  // The error arrives as JSON text inside a string, so it needs a second parse before its "error"
  // field can be read.
  EXPECT_EQ(Json::parse(text.get<std::string>())["error"], "E2B domain is not configured.");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
