// POST /connectors/sql/query answering a large SELECT from PostgreSQL, through the in-process
// HTTP application (binding, API-key check, integration look-up, query, envelope, JSON text).
// Needs VAXO_BENCH_POSTGRES_URL (or VAXO_TEST_POSTGRES_URL); see bench/sql/run.sh.
// Counters: rows/s (items_per_second) and the process's peak resident memory in MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vaxo_core/crypto.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/sql/config.h"
#include "vaxo_server_plugins/sql/plugin.h"
#include "vaxo_server_plugins/sql/service/query.h"
#include "vaxo_web/app.h"
#include "vaxo_web/test_client.h"

namespace {

using vaxo_core::Json;

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::string postgres_url() {
  for (const char* name : {"VAXO_BENCH_POSTGRES_URL", "VAXO_TEST_POSTGRES_URL"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return "";
}

void BM_SqlQueryRoute(benchmark::State& state) {
  const std::string url = postgres_url();
  if (url.empty()) {
    state.SkipWithError("VAXO_BENCH_POSTGRES_URL not set");
    return;
  }
  const auto rows = state.range(0);
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-sql-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  auto config = std::make_shared<vaxo_core::ConfigService>();
  config->set_override("VAXO_DATABASE_URL", (dir / "vaxo.db").string());
  auto host = vaxo_core::make_host_services(config, dir);
  host.cache = std::make_shared<vaxo_core::InProcessCacheService>();
  auto created = host.client_aware_service->create_client("bench");
  auto user = host.user_service->create_user(created.api_key, "bench@example.com");
  const vaxo_web::Headers headers{{"X-Api-Key", created.api_key},
                                  {"Authorization", "Bearer " + host.token_service->create_token(user).token}};

  auto plugin = vaxo_server_plugins::sql::make_sql_plugin(host);
  auto app = std::make_shared<vaxo_web::App>();
  auto binding = vaxo_server_plugins::handler::mount_http_plugins(
      *app, {plugin},
      std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host.client_aware_service));
  vaxo_web::TestClient client(app);

  const std::string table = "bench_" + vaxo_core::uuid4().substr(0, 8);
  vaxo_server_plugins::sql::service::query_sql(
      url, "CREATE TABLE " + table +
               " AS SELECT g AS id, 'user-' || g AS name, g * 1.5::float8 AS score, now() AS created_at,"
               " (g % 2 = 0) AS active FROM generate_series(1, " + std::to_string(rows) + ") g");
  auto saved = client.post("/connectors/sql/integrations",
                           Json{{"auth_type", "custom"}, {"configuration", {{"url", url}}}}, headers);
  if (saved.status != 200) {
    state.SkipWithError(("saving the configuration failed: " + saved.body).c_str());
    return;
  }
  const Json body = {{"query", "SELECT id, name, score, created_at, active FROM " + table}};

  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = client.post("/connectors/sql/query", body, headers);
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

  vaxo_server_plugins::sql::service::query_sql(url, "DROP TABLE " + table);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SqlQueryRoute)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
