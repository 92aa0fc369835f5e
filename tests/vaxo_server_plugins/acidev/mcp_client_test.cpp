// The Copilot seat plug-in and an ACI.dev application's plug-in served together, as `vaxo serve`
// mounts them, and driven through their MCP endpoints by the official MCP TypeScript SDK client
// (and the application's also by the current client in the 2026-07-28 era) against fake
// GitHub and ACI.dev servers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/node_client.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_server_plugins/acidev/factory.h"
#include "vaxo_server_plugins/acidev/fake_acidev.h"
#include "vaxo_server_plugins/github_copilot_analytics/fake_github_copilot.h"
#include "vaxo_server_plugins/github_copilot_analytics/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_web/server.h"

namespace {

using Json = nlohmann::ordered_json;
namespace h = vaxo_server_plugins::handler;

// The names are sorted so that a comparison or a failure message does not depend on the order in
// which the server lists its tools.
std::vector<std::string> tool_names(const Json& out) {
  std::vector<std::string> names;
  for (const auto& t : out["tools"]) names.push_back(t["name"]);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CopilotAndAcidevMcpClient, ToolsAreListedAndCalledThroughTheSdkClient) {
  VAXO_REQUIRE_NODE_CLIENT();
  vaxo_test::copilot::FakeGithubCopilot github;
  vaxo_test::acidev::FakeAcidev acidev;
  // The no_auth scheme lets the application be linked without a browser, which the first tool call
  // of the mail run relies on.
  acidev.add_app("MAIL_APP", {"no_auth"});
  acidev.add_function("MAIL_APP", "MAIL_APP__SEND_EMAIL");

  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-aci-mcp-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  auto config = std::make_shared<vaxo_core::ConfigService>();
  config->set_override("VAXO_DATABASE_URL", (dir / "vaxo.db").string());
  config->set_override("GITHUB_API_BASE_URL", github.server.base_url());
  config->set_override("ACIDEV_API_KEY", vaxo_test::acidev::kAcidevKey);
  config->set_override("ACIDEV_BASE_URL", acidev.server.base_url());
  auto services = vaxo_core::make_host_services(config, dir);
  services.cache = std::make_shared<vaxo_core::InProcessCacheService>();
  const auto created = services.client_aware_service->create_client("agents", true);
  const auto user = services.user_service->create_user(created.api_key, "agent@example.com");
  // The one X-Api-Key header carries both identities, the client's key and the user's token,
  // joined by a colon.
  const std::string key = created.api_key + ":" + services.token_service->create_token(user).token;
  {
    // The stored integration supplies what the GitHub call needs: acme becomes the organisation in
    // the request path and ghp_mcp the bearer token. Both are checked against the recorded request
    // further down.
    vaxo_core::ThirdPartyIntegrationAuth record;
    record.client_id = created.client.id;
    record.user_id = user.id;
    record.connector = "github_copilot_analytics";
    record.user_identifier = "acme";
    record.auth_string = "ghp_mcp";
    services.third_party_integration_service->create_integration(record);
  }

  std::vector<std::shared_ptr<h::Plugin>> plugins = {
      vaxo_server_plugins::github_copilot_analytics::make_github_copilot_analytics_plugin(services)};
  // The Copilot plug-in's name is reserved first, so an application of the same name could not
  // claim its routes.
  std::set<std::string> taken = {"github_copilot_analytics"};
  for (auto& p : vaxo_server_plugins::acidev::make_acidev_plugins(services, taken)) plugins.push_back(p);
  ASSERT_EQ(plugins.size(), 2u);
  // The HTTP routes and the MCP endpoints share this one schema, so both authenticate callers the
  // same way.
  auto schema = std::make_shared<h::auth::ApiKeyAuthenticationSchema>(services.client_aware_service);
  auto app = std::make_shared<vaxo_web::App>();
  // Both bindings are held in locals, so they live on while the server is answering.
  auto http_binding = h::mount_http_plugins(*app, plugins, schema);
  auto mcp = h::mcp::mount_mcp_plugins(*app, plugins, services, schema);
  vaxo_web::ServerOptions o;
  // Port 0 lets the system pick a free port; the real one is known only after start, which is why
  // the base URL is built afterwards.
  o.port = 0;
  o.io_threads = 1;
  o.workers = 2;
  vaxo_web::Server server(app, o);
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // The tool takes its parameters inside a "request" object, and page 2 should come out as the
  // query string of the GitHub call.
  const Json copilot = vaxo_test::call_plugin_tools(
      base + "/github_copilot_analytics/mcp", {{"X-Api-Key", key}},
      Json::array({{{"name", "github_copilot_analytics_get_seat_info"}, {"arguments", {{"request", {{"page", 2}}}}}}}));
  // The order of the two calls matters: the check links the application for this user, and sending
  // needs that link. The tool name joins the plug-in name and the last part of the function name,
  // so MAIL_APP__SEND_EMAIL is offered as mail_app_send_email.
  const Json mail_calls = Json::array({{{"name", "check_user_has_mail_app_integration"}, {"arguments", Json::object()}},
                                       {{"name", "mail_app_send_email"}, {"arguments", {{"request", {{"q", "hi"}}}}}}});
  const Json mail = vaxo_test::call_plugin_tools(base + "/mail_app/mcp", {{"X-Api-Key", key}}, mail_calls);
  // The current client pinned to 2026-07-28 sees the same application's tools and results.
  const Json modern_mail =
      vaxo_test::call_plugin_tools_current("pin", base + "/mail_app/mcp", {{"X-Api-Key", key}}, mail_calls);
  // All answers are in hand by now, so the checks run with the server already stopped, and an
  // ASSERT that returns early does not leave it serving.
  server.stop();

  ASSERT_TRUE(copilot.is_object()) << copilot.dump();
  for (const char* expected : {"github_copilot_analytics_add_user", "github_copilot_analytics_get_seat_info",
                               "github_copilot_analytics_remove_user"}) {
    const auto names = tool_names(copilot);
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  for (const auto& t : copilot["tools"]) {
    if (t["name"] == "github_copilot_analytics_add_user") {
      // Searching backwards from position 0 can only match at the start, so this tests for a
      // prefix.
      EXPECT_EQ(t["description"].get<std::string>().rfind("Add users to GitHub Copilot subscription.", 0), 0u);
    }
  }
  EXPECT_EQ(copilot["results"][0]["structuredContent"]["data"]["total_seats"], 1) << copilot.dump();
  // Exactly one seat request must have reached GitHub, with the page, the organisation and the
  // token taken from the call and the stored integration.
  const auto seats = github.server.requests_to("/orgs/acme/copilot/billing/seats");
  ASSERT_EQ(seats.size(), 1u);
  EXPECT_EQ(seats[0].query_string, "page=2");
  EXPECT_EQ(seats[0].header("Authorization"), "Bearer ghp_mcp");

  ASSERT_TRUE(mail.is_object()) << mail.dump();
  const auto names = tool_names(mail);
  EXPECT_NE(std::find(names.begin(), names.end(), "mail_app_send_email"), names.end()) << mail.dump();
  // The existence check links the no-auth application, so the tool then runs for the user.
  EXPECT_EQ(mail["results"][0]["content"][0]["text"], "true") << mail.dump();
  // The fake echoes function_input, which shows that the "request" wrapper was taken off:
  // {"request": {"q": "hi"}} arrives as {"q": "hi"}.
  EXPECT_EQ(mail["results"][1]["structuredContent"]["data"]["input"], Json({{"q", "hi"}})) << mail.dump();
  ASSERT_TRUE(modern_mail.is_object()) << modern_mail.dump();
  // This makes sure the pinned client really spoke the newer protocol, since the comparisons below
  // would prove little if both runs had used the older one.
  EXPECT_EQ(modern_mail["era"], "modern");
  // The ordered JSON type compares objects with their key order. Parsing both texts into the plain
  // type drops that, so two tools that differ only in the order of their keys count as equal. The
  // order of the tools themselves still matters.
  EXPECT_EQ(nlohmann::json::parse(modern_mail["tools"].dump()), nlohmann::json::parse(mail["tools"].dump()));
  EXPECT_EQ(modern_mail["results"][1]["structuredContent"], mail["results"][1]["structuredContent"]) << modern_mail.dump();

  // The plug-ins and the test's own services are dropped before the directory with the database is
  // deleted.
  plugins.clear();
  services = {};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
