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
#include <benchmark/benchmark.h>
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

std::string postgres_url() {
  for (const char* name : {"VAXO_BENCH_POSTGRES_URL", "VAXO_TEST_POSTGRES_URL"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return "";
}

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
