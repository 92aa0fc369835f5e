// The SQL plug-in's MCP tools driven by the official MCP TypeScript SDK client over a real
// server: set up a connection with the initiate tool, check it, then run statements on each
// database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mcp_fixture.h"
#include "sql_test_config.h"
#include "support/node_client.h"
#include "vaxo_core/crypto.h"
#include "vaxo_server_plugins/sql/plugin.h"
#include "vaxo_web/server.h"

namespace {

using mcp67_test::EnvGuard;
using Json = nlohmann::ordered_json;
namespace h = vaxo_server_plugins::handler;

class SqlMcpClient : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-sql-mcp-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ / "sqlite");
    env_.set("VAXO_SQLITE_ROOT", (dir_ / "sqlite").c_str());
    env_.set("GOOGLE_CLIENT_ID", nullptr);
    env_.set("GOOGLE_CLIENT_SECRET", nullptr);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  EnvGuard env_;
  std::filesystem::path dir_;
};

TEST_P(SqlMcpClient, InitiateCheckAndQueryThroughTheSdkClient) {
  VAXO_REQUIRE_NODE_CLIENT();
  auto configuration = sql_test::configuration_for(GetParam());
  VAXO_REQUIRE_SERVICE(configuration, GetParam());

  auto services = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), dir_);
  const std::string api_key = services.client_aware_service->create_client("agents").api_key;
  const auto user = services.user_service->create_user(api_key, "analyst@example.com");
  const std::string key = api_key + ":" + services.token_service->create_token(user).token;
  auto plugin = vaxo_server_plugins::sql::make_sql_plugin(services);
  auto schema = std::make_shared<h::auth::ApiKeyAuthenticationSchema>(services.client_aware_service);
  auto app = std::make_shared<vaxo_web::App>();
  auto http_binding = h::mount_http_plugins(*app, {plugin}, schema);
  auto mcp = vaxo_server_plugins::handler::mcp::mount_mcp_plugins(*app, {plugin}, services, schema);
  vaxo_web::ServerOptions o;
  o.port = 0;
  o.io_threads = 1;
  o.workers = 2;
  vaxo_web::Server server(app, o);
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/sql/mcp";

  const std::string id = "mcp-" + vaxo_core::uuid4().substr(0, 8);
  const std::string table = "m_" + vaxo_core::uuid4().substr(0, 8);
  (*configuration)["identifier"] = id;
  auto query = [](const std::string& sql, const Json& variables = nullptr) {
    Json request{{"query", sql}};
    if (!variables.is_null()) request["variables"] = variables;
    return Json{{"name", "sql_query"}, {"arguments", {{"request", request}}}};
  };
  const Json calls = Json::array({
      {{"name", "check_user_has_sql_integration"}, {"arguments", Json::object()}},
      {{"name", "initiate_sql_integration"}, {"arguments", {{"auth_type", "custom"}, {"configuration", *configuration}}}},
      {{"name", "check_user_has_sql_integration"}, {"arguments", Json::object()}},
      {{"name", "initiate_sql_integration"}, {"arguments", {{"auth_type", "custom"}, {"configuration", *configuration}}}},
      query("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, label VARCHAR(40))"),
      query("INSERT INTO " + table + " (id, label) VALUES (:id, :label)", {{"id", 7}, {"label", "it's"}}),
      query("SELECT label, id FROM " + table + " WHERE id = :id", {{"id", 7}}),
      query("SELECT * FROM no_such_table_here"),
      {{"name", "sql_query"}, {"arguments", {{"request", {{"variables", {{"a", 1}}}}}}}},
      query("DROP TABLE " + table),
  });
  Json out = vaxo_test::call_plugin_tools(url, {{"X-Api-Key", key}}, calls);
  server.stop();
  ASSERT_TRUE(out.is_object()) << out.dump();

  std::vector<std::string> names;
  for (const auto& t : out["tools"]) names.push_back(t["name"]);
  for (const char* expected : {"initiate_sql_integration", "check_user_has_sql_integration", "sql_query"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;

  const Json& r = out["results"];
  ASSERT_EQ(r.size(), calls.size()) << out.dump();
  EXPECT_EQ(r[0]["content"][0]["text"], "false") << r[0].dump();
  EXPECT_EQ(r[1]["isError"], false) << r[1].dump();
  EXPECT_EQ(r[1]["structuredContent"]["success"], true) << r[1].dump();
  EXPECT_EQ(r[1]["structuredContent"]["result"]["configuration_name"], id) << r[1].dump();
  // The tool's answer never carries the password back.
  const std::string password = (*configuration)["password"];
  if (!password.empty()) {
    for (const auto& result : r) EXPECT_EQ(result.dump().find(password), std::string::npos) << result.dump();
  }
  EXPECT_EQ(r[2]["content"][0]["text"], "true") << r[2].dump();
  // The same configuration again: the plug-in's refusal comes back as the tool's answer.
  EXPECT_EQ(r[3]["structuredContent"]["success"], false) << r[3].dump();
  EXPECT_EQ(r[3]["structuredContent"]["error"], "Integration conflict: Account " + id +
                                                    " is already exists on sql integration. To reintegrate, please "
                                                    "remove old integration first.")
      << r[3].dump();
  EXPECT_EQ(r[4]["isError"], false) << r[4].dump();
  EXPECT_EQ(r[5]["structuredContent"]["data"], (Json{{"affected_rows", 1}})) << r[5].dump();
  EXPECT_EQ(r[6]["structuredContent"]["data"], Json::parse(R"([{"label":"it's","id":7}])")) << r[6].dump();
  // A failing statement and missing arguments answer the tool's error map.
  EXPECT_EQ(r[7]["structuredContent"]["error"].get<std::string>().rfind("Database error: ", 0), 0u) << r[7].dump();
  EXPECT_EQ(r[7]["isError"], true) << r[7].dump();
  EXPECT_NE(r[8]["structuredContent"]["error"].get<std::string>().find("request.query: Field required"),
            std::string::npos)
      << r[8].dump();
  EXPECT_EQ(r[9]["isError"], false) << r[9].dump();
}

INSTANTIATE_TEST_SUITE_P(Databases, SqlMcpClient, ::testing::Values("postgresql", "mysql", "sqlite"));

}  // namespace
