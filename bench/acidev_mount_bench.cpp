// Start-up of `vaxo serve` with an ACI.dev project of 50 applications of 40 functions each: what
// vaxo::mount_plugins does (every built-in plug-in, the application listing, one function search
// and one plug-in per application, their HTTP routes and MCP servers), against a fake ACI.dev on
// loopback answering at once. Beside it, the fake's own share: the same 51 requests (listing and
// searches) made one after the other. The server's own cost is mount - fake_round_trips.
// Counters: routes mounted, and the process's resident memory after the mount (MiB). The
// program runs on `vaxo`'s allocator (jemalloc, vaxo/allocator.cpp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>
#include <string>
#include <unistd.h>

#include "support/fake_server.h"
#include "vaxo/plugins.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/acidev/factory.h"
#include "vaxo_server_plugins/common/remote/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_web/app.h"

namespace {

using Json = nlohmann::ordered_json;
constexpr int kApps = 50;
constexpr int kFunctions = 40;
constexpr const char* kKey = "bench-aci-key";

std::string app_name(int i) { return "BENCH_APP_" + std::to_string(i); }

Json functions_of(const std::string& app) {
  Json out = Json::array();
  for (int f = 0; f < kFunctions; ++f) {
    out.push_back({{"name", app + "__FUNCTION_" + std::to_string(f)},
                   {"description", "Function " + std::to_string(f) + " of " + app},
                   {"input_schema",
                    {{"type", "object"},
                     {"required", {"query"}},
                     {"properties",
                      {{"query", {{"type", "string"}, {"description", "What to look for"}}},
                       {"limit", {{"type", "integer"}, {"default", 10}}},
                       {"filter", {{"type", "object"}, {"properties", {{"owner", {{"type", "string"}}}}}}}}}}}});
  }
  return out;
}

struct FakeAcidevProject {
  FakeAcidevProject() {
    Json configurations = Json::array();
    for (int i = 0; i < kApps; ++i) {
      configurations.push_back({{"app_name", app_name(i)}});
      searches[app_name(i)] = vaxo_test::FakeResponse::json(functions_of(app_name(i)));
    }
    server.on("GET", "/v1/app-configurations", vaxo_test::FakeResponse::json(configurations));
    server.on("GET", "/v1/functions/search", [this](const vaxo_test::RecordedRequest& r) {
      return searches.at(r.query.at("app_names"));
    });
  }
  std::map<std::string, vaxo_test::FakeResponse> searches;
  vaxo_test::FakeServer server;
};

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The host services of `vaxo serve` in a temporary data folder, ACI.dev pointed at `fake`
// (with no key when `with_project` is false), and an in-process cache.
struct BenchHost {
  std::filesystem::path dir;
  vaxo_core::HostServices services;

  BenchHost(const FakeAcidevProject& fake, bool with_project) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-aci-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto config = std::make_shared<vaxo_core::ConfigService>();
    config->set_override("VAXO_DATABASE_URL", (dir / "vaxo.db").string());
    config->set_override("ACIDEV_API_KEY", with_project ? kKey : "");
    config->set_override("ACIDEV_BASE_URL", fake.server.base_url());
    services = vaxo_core::make_host_services(config, dir);
    services.cache = std::make_shared<vaxo_core::InProcessCacheService>();
  }
  ~BenchHost() {
    services = {};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_MountAcidevProject(benchmark::State& state) {
  FakeAcidevProject fake;
  BenchHost host(fake, state.range(0) != 0);
  auto& services = host.services;
  std::size_t routes = 0;
  for (auto _ : state) {
    vaxo_web::App app;
    auto mounted = vaxo::mount_plugins(app, services);
    routes = 0;
    for (const auto& p : mounted.plugins) {
      if (auto remote = std::dynamic_pointer_cast<vaxo_server_plugins::common::remote::RemoteServerPlugin>(p))
        remote->ensure_tools_loaded();  // the tool routes are in place once a handler has taken them up
      routes += p->router ? p->router->get_routes().size() : 0;
    }
    state.counters["rss_mib"] = rss_mib();
    state.PauseTiming();
    mounted = {};
    state.ResumeTiming();
  }
  state.counters["routes"] = static_cast<double>(routes);
  state.counters["aci_requests"] = static_cast<double>(fake.server.request_count()) / 5;
}
// Arg 1: with the ACI.dev project; arg 0: the built-in plug-ins alone (no ACIDEV_API_KEY).
BENCHMARK(BM_MountAcidevProject)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The parts: making the 50 plug-ins (listing, searches, tool routes; arg 0), then also their
// HTTP routes (arg 1), then also their MCP servers (arg 2).
void BM_AcidevParts(benchmark::State& state) {
  FakeAcidevProject fake;
  BenchHost host(fake, true);
  auto& services = host.services;
  namespace h = vaxo_server_plugins::handler;
  for (auto _ : state) {
    std::set<std::string> taken;
    std::vector<std::shared_ptr<h::Plugin>> plugins;
    for (auto& p : vaxo_server_plugins::acidev::make_acidev_plugins(services, taken)) {
      p->join_loading();
      plugins.push_back(p);
    }
    vaxo_web::App app;
    auto schema = std::make_shared<h::auth::ApiKeyAuthenticationSchema>(services.client_aware_service);
    std::shared_ptr<h::FastApiHttpHandler> http;
    std::shared_ptr<h::mcp::McpPlugins> mcp;
    if (state.range(0) >= 1) http = h::mount_http_plugins(app, plugins, schema);
    if (state.range(0) >= 2) mcp = h::mcp::mount_mcp_plugins(app, plugins, services, schema);
    state.PauseTiming();
    mcp.reset();
    http.reset();
    plugins.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AcidevParts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// GET /openapi.json with everything mounted (about 2,000 routes with the ACI.dev project): arg 0
// the kept document (every request after the first), arg 1 a build after each change of the
// routes (a route registered again). Counters: routes, document size (KiB), resident memory (MiB).
void BM_OpenApiDocument(benchmark::State& state) {
  FakeAcidevProject fake;
  BenchHost host(fake, true);
  auto& services = host.services;
  {
    auto app = std::make_shared<vaxo_web::App>();
    auto mounted = vaxo::mount_plugins(*app, services);
    for (const auto& p : mounted.plugins)
      if (auto remote = std::dynamic_pointer_cast<vaxo_server_plugins::common::remote::RemoteServerPlugin>(p))
        remote->join_loading();
    mounted.http_handler->wait_for_background_tasks();
    app->enable_openapi();
    const bool rebuild = state.range(0) == 1;
    std::size_t size = 0;
    for (auto _ : state) {
      if (rebuild) app->get("/bench-change", [](vaxo_web::Request&) { return vaxo_web::Response::text(""); });
      vaxo_web::Request request("GET", "/openapi.json", {{"host", "127.0.0.1"}});
      auto response = app->handle(request);
      size = response.body.size();
      benchmark::DoNotOptimize(response);
    }
    state.counters["routes"] = static_cast<double>(app->routes().size());
    state.counters["kib"] = static_cast<double>(size) / 1024.0;
    state.counters["rss_mib"] = rss_mib();
  }
}
BENCHMARK(BM_OpenApiDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FakeRoundTrips(benchmark::State& state) {
  FakeAcidevProject fake;
  const vaxo_http::Client http;
  vaxo_http::Options options;
  options.header("X-API-KEY", kKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(http.get(fake.server.url("/v1/app-configurations"), options).json());
    for (int i = 0; i < kApps; ++i) {
      auto o = options;
      o.param("app_names", app_name(i)).param("format", "anthropic");
      benchmark::DoNotOptimize(http.get(fake.server.url("/v1/functions/search"), o).json());
    }
  }
}
BENCHMARK(BM_FakeRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The benchmark is linked with the program's allocator and its settings (vaxo/allocator.cpp), so
// resident memory and time are what the program sees.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
