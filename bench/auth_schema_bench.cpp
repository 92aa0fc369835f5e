// GET /connectors/sql/auth-schema, a small answer that is the same for every caller, through
// the in-process HTTP application as `vaxo serve` mounts the plug-in (routing, header
// conversion, handler, answer wrapper, JSON text); and the JSON Schema of the plug-in's
// configuration record alone. bench/web/nginx_compare.sh measures the same route over HTTP.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "vaxo_core/host.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/sql/config.h"
#include "vaxo_server_plugins/sql/plugin.h"
#include "vaxo_web/app.h"
#include "vaxo_web/test_client.h"

namespace {

struct Fixture {
  std::filesystem::path dir;
  vaxo_core::HostServices host;
  std::shared_ptr<vaxo_web::App> app = std::make_shared<vaxo_web::App>();
  std::shared_ptr<vaxo_server_plugins::handler::Plugin> plugin;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-auth-schema-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto config = std::make_shared<vaxo_core::ConfigService>();
    config->set_override("VAXO_LOG_LEVEL", "warning");
    host = vaxo_core::make_host_services(config, dir);
    plugin = vaxo_server_plugins::sql::make_sql_plugin(host);
    binding = vaxo_server_plugins::handler::mount_http_plugins(
        *app, {plugin},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host.client_aware_service));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One application for every benchmark thread, as the server's workers share one.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AuthSchemaRoute(benchmark::State& state) {
  vaxo_web::TestClient client(fixture().app);
  const vaxo_web::Headers headers{{"Accept", "application/json"}, {"User-Agent", "wrk"}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = client.get("/connectors/sql/auth-schema", headers);
    if (response.status != 200) {
      state.SkipWithError(response.body.c_str());
      return;
    }
    bytes += response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AuthSchemaRoute)->ThreadRange(1, 4)->UseRealTime();

void BM_SqlConfigJsonSchema(benchmark::State& state) {
  const auto type = vaxo_server_plugins::sql::SqlConfig::record_type();
  for (auto _ : state) {
    vaxo_model::Json schema = type->json_schema();
    benchmark::DoNotOptimize(schema);
  }
}
BENCHMARK(BM_SqlConfigJsonSchema);

}  // namespace

BENCHMARK_MAIN();
