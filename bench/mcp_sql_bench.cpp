// MCP tools/call of the SQL plug-in's "sql_query" in process, as `vaxo serve` runs it: the
// JSON-RPC message through the plug-in's MCP application (platform headers from a colon-joined
// key, API-key check, user token, integration look-up in the host store, the statement on the
// user's SQLite file, envelope); likewise its integration check (the store's count of the
// user's integrations). The CPU time per iteration is the server's cost of one call. Beside them
// the floor of a query's own connection: SQLite's interface alone opening the same file, with
// the busy time-out and an authorizer, and running the statement, once per iteration.
// Also: mounting one MCP server of many tools (tools added one by one, then listed).
// Then outside input that objects are built from, on the route (POST /connectors/sql/query) and
// the tool alike: a query's variables of 4 MiB of distinct names beside the same bytes as one
// variable holding an array (bench/object_shapes.h), and an answer of about 4 MiB (175 rows of
// 2000 columns) by the names of its columns: lower case, capitalised (each key converted),
// each name given twice, each name given twice once converted. Compare each row with its
// "array" or "lower" row: meant to be within twice.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "object_shapes.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/host.h"
#include "vaxo_mcp/mcp.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/handler.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_server_plugins/sql/plugin.h"
#include "vaxo_web/test_client.h"

namespace {

using Json = nlohmann::ordered_json;
namespace h = vaxo_server_plugins::handler;
namespace hm = vaxo_server_plugins::handler::mcp;

struct SqlHost {
  std::filesystem::path dir;
  vaxo_core::HostServices services;
  std::shared_ptr<vaxo_web::App> app = std::make_shared<vaxo_web::App>();
  std::shared_ptr<h::FastApiHttpHandler> http;
  std::shared_ptr<hm::McpPlugins> mcp;
  std::string key;

  SqlHost() {
    spdlog::set_level(spdlog::level::warn);
    ::unsetenv("GOOGLE_CLIENT_ID");
    ::unsetenv("GOOGLE_CLIENT_SECRET");
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-mcp-sql-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir / "sqlite");
    ::setenv("VAXO_SQLITE_ROOT", (dir / "sqlite").c_str(), 1);
    services = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), dir);
    const std::string api_key = services.client_aware_service->create_client("bench").api_key;
    const auto user = services.user_service->create_user(api_key, "bench@example.com");
    key = api_key + ":" + services.token_service->create_token(user).token;
    auto plugin = vaxo_server_plugins::sql::make_sql_plugin(services);
    auto schema = std::make_shared<h::auth::ApiKeyAuthenticationSchema>(services.client_aware_service);
    http = h::mount_http_plugins(*app, {plugin}, schema);
    mcp = hm::mount_mcp_plugins(*app, {plugin}, services, schema);
    const Json configuration{{"host", ""},     {"port", 0},     {"database", "data.db"}, {"username", ""},
                             {"password", ""}, {"driver", "sqlite"}, {"identifier", "bench"}};
    auto made = call("initiate_sql_integration", {{"auth_type", "custom"}, {"configuration", configuration}});
    if (made["isError"] != false) throw std::runtime_error("integration: " + made.dump());
  }
  ~SqlHost() {
    mcp.reset();
    http.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The headers of the HTTP route.
  vaxo_web::Headers route_headers() const {
    const auto colon = key.find(':');
    return {{"X-Api-Key", key.substr(0, colon)},
            {"Authorization", "Bearer " + key.substr(colon + 1)},
            {"Content-Type", "application/json"}};
  }

  Json call(const std::string& tool, const Json& arguments) const {
    vaxo_web::TestClient client(app);
    Json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", arguments}}}};
    auto r = client.post("/sql/mcp", message,
                         {{"X-Api-Key", key}, {"Accept", "application/json, text/event-stream"}});
    return r.json_body()["result"];
  }
};

// tools/call of `tool` with `arguments`, once per iteration.
void run_tool_calls(benchmark::State& state, const std::string& tool, const Json& arguments) {
  SqlHost host;
  const Json first = host.call(tool, arguments);
  if (first["isError"] != false) {
    state.SkipWithError((tool + " failed: " + first.dump()).c_str());
    return;
  }
  vaxo_web::TestClient client(host.app);
  const std::string body = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                {"params", {{"name", tool}, {"arguments", arguments}}}}
                               .dump();
  for (auto _ : state) {
    auto r = client.request("POST", "/sql/mcp",
                            {{"X-Api-Key", host.key},
                             {"Accept", "application/json, text/event-stream"},
                             {"Content-Type", "application/json"}},
                            body);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_McpSqlQueryCall(benchmark::State& state) {
  run_tool_calls(state, "sql_query", {{"request", {{"query", "SELECT 1 AS one"}}}});
}
BENCHMARK(BM_McpSqlQueryCall)->Unit(benchmark::kMicrosecond);

// The integration check: the store's look-up of whether the user has one.
void BM_McpSqlCheckCall(benchmark::State& state) { run_tool_calls(state, "check_user_has_sql_integration", Json::object()); }
BENCHMARK(BM_McpSqlCheckCall)->Unit(benchmark::kMicrosecond);

// What a query's connection costs at least, as a C program pays it: open the user's file, set the
// busy time-out and an authorizer, prepare, step and finalize "SELECT 1 AS one", close.
int allow_but_attach(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
}

void BM_SqliteConnectionFloor(benchmark::State& state) {
  SqlHost host;
  std::string file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(host.dir / "sqlite"))
    if (entry.path().filename() == "data.db") file = entry.path().string();
  if (file.empty()) {
    state.SkipWithError("no data.db under the SQLite root");
    return;
  }
  const std::string query = "SELECT 1 AS one";
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_close(db);
      return;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_set_authorizer(db, allow_but_attach, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteConnectionFloor)->Unit(benchmark::kMicrosecond);

// One server receiving `applications` x 40 tools one by one (as a plug-in of that many remote
// functions is mounted), then one tools/list.
void BM_McpAddManyTools(benchmark::State& state) {
  const int tools = static_cast<int>(state.range(0)) * 40;
  auto schema = Json{{"type", "object"},
                     {"properties", {{"query", {{"type", "string"}, {"description", "What to look for"}}},
                                     {"limit", {{"type", "integer"}, {"default", 10}}}}},
                     {"required", {"query"}}};
  const Json list{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  for (auto _ : state) {
    auto server = std::make_shared<vaxo_mcp::McpServer>("bench", nullptr);
    for (int i = 0; i < tools; ++i) {
      server->add_tool(vaxo_mcp::Tool::from_schema("app_" + std::to_string(i / 40) + "_function_" + std::to_string(i),
                                                   "Calls the function.", schema,
                                                   [](vaxo_mcp::Context&, const Json&) -> Json { return nullptr; }));
    }
    vaxo_mcp::Context ctx;
    benchmark::DoNotOptimize(server->handle_message(list, ctx));
  }
}
BENCHMARK(BM_McpAddManyTools)->Arg(50)->Unit(benchmark::kMillisecond);

// One query body (`request`) many times, on the route or as the tool's arguments; its text is
// written once, around `variables` when given.
void run_request(benchmark::State& state, bool tool, const std::string& request) {
  SqlHost host;
  const std::string body =
      tool ? R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sql_query","arguments":{"request":)" +
                 request + "}}}"
           : request;
  vaxo_web::TestClient client(host.app);
  const std::string path = tool ? "/sql/mcp" : "/connectors/sql/query";
  vaxo_web::Headers headers = host.route_headers();
  if (tool) {
    headers = {{"X-Api-Key", host.key}, {"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  }
  const auto first = client.request("POST", path, headers, body);
  const bool failed = first.status != 200 || (tool && first.body.find(R"("isError":false)") == std::string::npos);
  if (failed) {
    state.SkipWithError(("the query failed: " + first.body.substr(0, 300)).c_str());
    return;
  }
  for (auto _ : state) {
    auto r = client.request("POST", path, headers, body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vaxo_bench::kOutsideBytes));
}

void BM_SqlVariables(benchmark::State& state, bool tool, bool object) {
  const std::string variables =
      object ? vaxo_bench::distinct_keys_text(true, false) : R"({"list":)" + vaxo_bench::distinct_keys_text(false, false) + "}";
  run_request(state, tool, R"({"query":"SELECT 1 AS one","variables":)" + variables + "}");
}
BENCHMARK_CAPTURE(BM_SqlVariables, route_keys, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqlVariables, route_array, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqlVariables, tool_keys, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqlVariables, tool_array, true, false)->Unit(benchmark::kMillisecond);

// SELECT of 175 rows (1..175) in 2000 columns named by `shape`.
std::string wide_query(const std::string& shape) {
  std::string sql = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 175) SELECT ";
  for (int i = 0; i < 2000; ++i) {
    std::string name;
    if (shape == "lower") name = "col" + std::to_string(i);
    else if (shape == "capitals") name = "Col" + std::to_string(i);
    else if (shape == "twice") name = "col" + std::to_string(i / 2);
    else name = (i % 2 == 0 ? "Col" : "col") + std::to_string(i / 2);  // twice once converted
    sql += (i != 0 ? ", n AS " : "n AS ") + name;
  }
  return sql + " FROM r";
}

void BM_SqlColumnNames(benchmark::State& state, bool tool, const std::string& shape) {
  run_request(state, tool, Json{{"query", wide_query(shape)}}.dump());
}
BENCHMARK_CAPTURE(BM_SqlColumnNames, route_lower, false, std::string("lower"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqlColumnNames, route_capitals, false, std::string("capitals"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqlColumnNames, route_twice, false, std::string("twice"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqlColumnNames, route_twice_converted, false, std::string("converted"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqlColumnNames, tool_lower, true, std::string("lower"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqlColumnNames, tool_capitals, true, std::string("capitals"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqlColumnNames, tool_twice, true, std::string("twice"))->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
