// POST /connectors/sql/query answering a large SELECT from PostgreSQL.
// Needs VAXO_BENCH_POSTGRES_URL (or VAXO_TEST_POSTGRES_URL); see bench/sql/run.sh.
//
// BM_SqlQueryRoute: through the in-process HTTP application (binding, API-key check,
// integration look-up, query, envelope, JSON text). Counters: rows/s (items_per_second), the
// answer's size and the process's peak resident memory in MiB.
//
// BM_SqlQueryRouteMemory/rows/at_once: 32 rounds of `at_once` such queries at the same time
// over a real HTTP server with 32 route workers, on the program's allocator. Counters: resident
// memory after the first round and after the last and their ratio, the peak, and the resident
// memory once it has settled (back within twice the first, or after 60 s) with the seconds that
// took.
//
// BM_SqlRefusedAnswersPeakMemory/<database>/<cap MiB>: three queries of 6 million rows at once,
// each refused by VAXO_SQL_MAX_RESULT_BYTES (the cap), on PostgreSQL, MariaDB (VAXO_BENCH_MYSQL_URL
// or VAXO_TEST_MYSQL_URL) or SQLite (in memory). Counters: the process's peak resident memory
// above what it held before, in MiB and as a multiple of the cap.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/sql/config.h"
#include "vaxo_server_plugins/sql/plugin.h"
#include "vaxo_server_plugins/sql/service/query.h"
#include "vaxo_web/app.h"
#include "vaxo_web/server.h"
#include "vaxo_web/test_client.h"

namespace {

using vaxo_core::Json;

double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  return 0;
}
double peak_rss_mib() { return status_mib("VmHWM"); }
double rss_mib() { return status_mib("VmRSS"); }

std::string setting(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const char* value = std::getenv(name); value && *value) return value;
  return "";
}
std::string postgres_url() { return setting({"VAXO_BENCH_POSTGRES_URL", "VAXO_TEST_POSTGRES_URL"}); }
std::string mysql_url() { return setting({"VAXO_BENCH_MYSQL_URL", "VAXO_TEST_MYSQL_URL"}); }

// A host with one client user whose SQL configuration points at a table of `rows` rows.
struct BenchHost {
  std::filesystem::path dir;
  vaxo_core::HostServices host;
  vaxo_web::Headers headers;
  std::shared_ptr<vaxo_server_plugins::sql::SqlApiPlugin> plugin;
  std::shared_ptr<vaxo_web::App> app;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding;
  std::string url, table;
  Json body;
  std::string error;

  BenchHost(std::string database_url, long rows) : url(std::move(database_url)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-sql-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto config = std::make_shared<vaxo_core::ConfigService>();
    config->set_override("VAXO_DATABASE_URL", (dir / "vaxo.db").string());
    host = vaxo_core::make_host_services(config, dir);
    host.cache = std::make_shared<vaxo_core::InProcessCacheService>();
    auto created = host.client_aware_service->create_client("bench");
    auto user = host.user_service->create_user(created.api_key, "bench@example.com");
    headers = {{"X-Api-Key", created.api_key},
               {"Authorization", "Bearer " + host.token_service->create_token(user).token}};
    plugin = vaxo_server_plugins::sql::make_sql_plugin(host);
    app = std::make_shared<vaxo_web::App>();
    binding = vaxo_server_plugins::handler::mount_http_plugins(
        *app, {plugin},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host.client_aware_service));

    table = "bench_" + vaxo_core::uuid4().substr(0, 8);
    vaxo_server_plugins::sql::service::query_sql(
        url, "CREATE TABLE " + table +
                 " AS SELECT g AS id, 'user-' || g AS name, g * 1.5::float8 AS score, now() AS created_at,"
                 " (g % 2 = 0) AS active FROM generate_series(1, " + std::to_string(rows) + ") g");
    vaxo_web::TestClient client(app);
    auto saved = client.post("/connectors/sql/integrations",
                             Json{{"auth_type", "custom"}, {"configuration", {{"url", url}}}}, headers);
    if (saved.status != 200) error = "saving the configuration failed: " + saved.body;
    body = {{"query", "SELECT id, name, score, created_at, active FROM " + table}};
  }
  ~BenchHost() {
    vaxo_server_plugins::sql::service::query_sql(url, "DROP TABLE " + table);
    std::filesystem::remove_all(dir);
  }
};

// The benchmark's host on VAXO_BENCH_POSTGRES_URL with a table of `rows` rows; none (the
// benchmark skipped with the reason) when the database is not set or the set-up failed.
std::unique_ptr<BenchHost> open_bench_host(benchmark::State& state, long rows) {
  const std::string url = postgres_url();
  if (url.empty()) {
    state.SkipWithError("VAXO_BENCH_POSTGRES_URL not set");
    return nullptr;
  }
  auto bench = std::make_unique<BenchHost>(url, rows);
  if (!bench->error.empty()) {
    state.SkipWithError(bench->error.c_str());
    return nullptr;
  }
  return bench;
}

void BM_SqlQueryRoute(benchmark::State& state) {
  const auto rows = state.range(0);
  auto host = open_bench_host(state, rows);
  if (!host) return;
  BenchHost& bench = *host;
  vaxo_web::TestClient client(bench.app);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = client.post("/connectors/sql/query", bench.body, bench.headers);
    if (answer.status != 200) {
      state.SkipWithError(answer.body.substr(0, 200).c_str());
      break;
    }
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["answer_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_SqlQueryRoute)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SqlQueryRouteMemory(benchmark::State& state) {
  const auto rows = state.range(0);
  auto host = open_bench_host(state, rows);
  if (!host) return;
  BenchHost& bench = *host;
  vaxo_web::ServerOptions options;
  options.port = 0;
  options.io_threads = 4;
  options.workers = 32;
  vaxo_web::Server server(bench.app, options);
  server.start();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/connectors/sql/query";
  vaxo_http::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.body = vaxo_http::Body::json(bench.body);
  request.timeout = std::chrono::minutes(5);
  for (const auto& [name, value] : bench.headers) request.headers.set(std::string(name), std::string(value));
  const vaxo_http::Client http;

  const auto at_once = static_cast<int>(state.range(1));
  double first = 0, last = 0;
  std::atomic<std::size_t> bytes = 0;
  std::atomic<bool> failed = false;
  long rounds = 0;
  for (auto _ : state) {
    bytes = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < at_once; ++i) {
      callers.emplace_back([&] {
        // The answer is counted, not kept: the process's memory is the server's.
        auto answer = http.stream(request, [&](std::string_view chunk) { bytes += chunk.size(); });
        if (answer.status != 200) failed = true;
      });
    }
    for (auto& caller : callers) caller.join();
    if (failed) {
      state.SkipWithError("a query failed");
      break;
    }
    ++rounds;
    last = rss_mib();
    if (rounds == 1) first = last;
  }
  // Freed memory goes back to the system after the allocator's decay: wait for it, at most 60 s.
  const auto settle_start = std::chrono::steady_clock::now();
  double settled = rss_mib();
  while (settled > 2 * first && std::chrono::steady_clock::now() - settle_start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    settled = rss_mib();
  }
  const double settle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - settle_start).count();
  server.stop();
  state.SetItemsProcessed(state.iterations() * rows * at_once);
  state.counters["answer_MiB"] = static_cast<double>(bytes) / at_once / (1024.0 * 1024.0);
  state.counters["rss_first_MiB"] = first;
  state.counters["rss_last_MiB"] = last;
  state.counters["rss_last_over_first"] = first > 0 ? last / first : 0;
  state.counters["rss_settled_MiB"] = settled;
  state.counters["settle_s"] = settle_seconds;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_SqlQueryRouteMemory)->Args({100000, 1})->Args({100000, 8})->Iterations(32)->Unit(benchmark::kMillisecond)->UseRealTime();

enum Database { kPostgresql, kMariadb, kSqlite };

void BM_SqlRefusedAnswersPeakMemory(benchmark::State& state) {
  const auto database = static_cast<Database>(state.range(0));
  const std::size_t cap = static_cast<std::size_t>(state.range(1)) * 1024 * 1024;
  std::string url, query;
  std::filesystem::path sqlite_root;
  switch (database) {
    case kPostgresql:
      url = postgres_url();
      query = "SELECT g AS id, md5(g::text) AS name, g * 1.5 AS score FROM generate_series(1, 6000000) g";
      break;
    case kMariadb:
      url = mysql_url();
      query = "SELECT seq AS id, md5(seq) AS name, seq * 1.5 AS score FROM seq_1_to_6000000";
      break;
    case kSqlite:
      sqlite_root = std::filesystem::temp_directory_path() / ("vaxo-sql-bench-" + vaxo_core::uuid4().substr(0, 8));
      std::filesystem::create_directories(sqlite_root);
      ::setenv("VAXO_SQLITE_ROOT", sqlite_root.c_str(), 1);
      url = "sqlite://";  // a private in-memory database
      query = "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 6000000) "
              "SELECT n AS id, hex(randomblob(16)) AS name, n * 1.5 AS score FROM g";
      break;
  }
  if (url.empty()) {
    state.SkipWithError("no database URL set (VAXO_BENCH_POSTGRES_URL, VAXO_BENCH_MYSQL_URL)");
    return;
  }
  ::setenv("VAXO_SQL_MAX_RESULT_BYTES", std::to_string(cap).c_str(), 1);
  double peak_above = 0;
  int refused = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const double idle = rss_mib();
    // Starts the peak (VmHWM) afresh at the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    std::vector<std::thread> threads;
    std::atomic<int> refusals{0};
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        try {
          vaxo_server_plugins::sql::service::query_sql(url, query);
        } catch (const vaxo_core::ValueError& e) {
          if (std::string(e.what()).rfind("Query result too large", 0) == 0) ++refusals;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    peak_above = std::max(peak_above, peak_rss_mib() - idle);
    refused = refusals.load();
  }
  ::unsetenv("VAXO_SQL_MAX_RESULT_BYTES");
  if (!sqlite_root.empty()) {
    ::unsetenv("VAXO_SQLITE_ROOT");
    std::filesystem::remove_all(sqlite_root);
  }
  if (refused != 3) state.SkipWithError("not every query was refused for its size");
  state.counters["peak_above_idle_MiB"] = peak_above;
  state.counters["peak_over_cap"] = peak_above / (static_cast<double>(cap) / (1024.0 * 1024.0));
}
BENCHMARK(BM_SqlRefusedAnswersPeakMemory)
    ->ArgNames({"database", "cap_MiB"})
    ->ArgsProduct({{kPostgresql, kMariadb, kSqlite}, {64, 256}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
