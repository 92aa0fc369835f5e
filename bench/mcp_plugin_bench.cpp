// In-process MCP tool calls through the MCP plug-in handler: a trivial route of a small plug-in,
// called with the tools/call JSON-RPC message as a client would send it (header processing,
// API-key check against a master key, argument validation, envelope and decoding).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/handler.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"

namespace {

using Json = nlohmann::ordered_json;
namespace h = vaxo_server_plugins::handler;
namespace hm = vaxo_server_plugins::handler::mcp;

struct AddRequest : vaxo_model::Record {
  std::int64_t a = 0;
  std::int64_t b = 0;
  VAXO_RECORD(AddRequest, vaxo_model::Record, "Add.", VAXO_FIELD(a, "First"), VAXO_FIELD(b, "Second"));
};

class BenchPlugin : public h::Plugin {
 public:
  std::string name() const override { return "bench"; }
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Bench."; }
  void setup() override {
    router->post("/add")(vaxo_model::route("add", "Adds.", {"request", "http_headers"},
                                           [](const AddRequest& r, const h::ExposedDefaultHeaders&) {
                                             return Json{{"sum", r.a + r.b}};
                                           }));
  }
};

void BM_McpToolCall(benchmark::State& state) {
  // The per-call info line goes to the log sink; measure the handler itself.
  spdlog::set_level(spdlog::level::warn);
  ::setenv("VAXO_WHITELISTED_KEYS", "bench-master-key", 1);
  ::unsetenv("GOOGLE_CLIENT_ID");
  auto plugin = std::make_shared<BenchPlugin>();
  plugin->setup();
  vaxo_web::App app;
  hm::McpGenerator generator;
  auto [mcps, apps, oauth] = generator.generate_fastmcp({"bench"});
  hm::McpFastApiHandler handler(app, mcps, apps, oauth, "/api", std::make_shared<h::auth::ApiKeyAuthenticationSchema>());
  handler.initialize_plugin(std::static_pointer_cast<h::Plugin>(plugin));
  const auto& server = mcps->at("bench");
  const Json message = Json::parse(R"({"jsonrpc":"2.0","id":7,"method":"tools/call",
      "params":{"name":"bench_add","arguments":{"request":{"a":2,"b":3}}}})");
  for (auto _ : state) {
    vaxo_web::Request request("POST", "/bench/mcp", {{"X-Api-Key", "bench-master-key"}});
    vaxo_mcp::Context ctx(&request, nullptr, server.get());
    Json answer = server->handle_message(message, ctx);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_McpToolCall)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
