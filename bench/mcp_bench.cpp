// MCP framework cost per tool call: in process (JSON-RPC dispatch, validation, result) and
// through the whole HTTP application pipeline without a socket.
//
//   bench_mcp_bench                      Google Benchmark run
//   bench_mcp_bench --serve PORT         serve the same tools over HTTP at /mcp (for bench/mcp/run.sh)
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "vaxo_mcp/mcp.h"
#include "vaxo_model/model.h"
#include "vaxo_web/server.h"

namespace {

using Json = nlohmann::ordered_json;

// The echo tool's handler receives its arguments already decoded into this record, while noop's
// handler gets plain JSON, so the two tools exercise different argument paths.
struct EchoRequest : vaxo_model::Record {
  std::string text;
  VAXO_RECORD(EchoRequest, vaxo_model::Record, "Echo request.", VAXO_FIELD(text, "Text to echo"));
};

// The benchmarks and the --serve mode all build their server here, so in-process and over-HTTP
// figures concern the same two tools.
std::shared_ptr<vaxo_mcp::McpServer> make_server() {
  auto server = std::make_shared<vaxo_mcp::McpServer>("bench", nullptr);
  server->add_tool(vaxo_mcp::Tool::from_record<EchoRequest>(
      "echo", "Echoes its text.", [](vaxo_mcp::Context&, const EchoRequest& r) -> Json { return Json{{"text", r.text}}; }));
  server->add_tool(vaxo_mcp::Tool::from_schema("noop", "Does nothing.", Json{{"type", "object"}},
                                               [](vaxo_mcp::Context&, const Json&) -> Json { return Json::object(); }));
  return server;
}

// Builds a complete tools/call request. For example, call("echo", {"text": "hello"}) gives params
// {"name": "echo", "arguments": {"text": "hello"}}. The id is fixed at 1, since each message is
// handled on its own.
Json call(const char* tool, Json args) {
  return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", std::move(args)}}}};
}

void BM_HandleMessage_Noop(benchmark::State& state) {
  auto server = make_server();
  // Json::object() makes the arguments {}, which fits noop's object schema; a default Json would
  // be null.
  const Json msg = call("noop", Json::object());
  for (auto _ : state) {
    // A fresh context per call keeps state from carrying over between iterations; its construction
    // is part of the measured time.
    vaxo_mcp::Context ctx;
    benchmark::DoNotOptimize(server->handle_message(msg, ctx));
  }
}
BENCHMARK(BM_HandleMessage_Noop);

void BM_HandleMessage_EchoRecord(benchmark::State& state) {
  auto server = make_server();
  const Json msg = call("echo", Json{{"text", "hello"}});
  for (auto _ : state) {
    vaxo_mcp::Context ctx;
    benchmark::DoNotOptimize(server->handle_message(msg, ctx));
  }
}
BENCHMARK(BM_HandleMessage_EchoRecord);

void BM_HandleMessage_ToolsList(benchmark::State& state) {
  auto server = make_server();
  // Written out by hand because call() only builds tools/call messages.
  const Json msg = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  for (auto _ : state) {
    vaxo_mcp::Context ctx;
    benchmark::DoNotOptimize(server->handle_message(msg, ctx));
  }
}
BENCHMARK(BM_HandleMessage_ToolsList);

// Request bytes in, response bytes out, through routing, origin/version checks and JSON.
void BM_AppPipeline_EchoRecord(benchmark::State& state) {
  auto server = make_server();
  auto app = server->http_app("/mcp", true);
  // Serialised once outside the loop, so the timing covers parsing the body but not producing it.
  const std::string body = call("echo", Json{{"text", "hello"}}).dump();
  for (auto _ : state) {
    // Rebuilt on every iteration, so copying the headers and body counts towards the result.
    vaxo_web::Request req("POST", "/mcp",
                          {{"host", "127.0.0.1:8000"},
                           {"content-type", "application/json"},
                           {"accept", "application/json, text/event-stream"},
                           {"mcp-protocol-version", "2025-11-25"}},
                          body);
    auto res = app->handle(req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_AppPipeline_EchoRecord);

int serve(unsigned short port) {
  auto server = make_server();
  auto app = server->http_app("/mcp", true);
  vaxo_web::ServerOptions o;
  o.port = port;
  vaxo_web::Server http(app, o);
  http.start();
  // Printed after start() so that the port shown is the one the server reports; endl flushes it at
  // once, even into a pipe.
  std::cout << "serving MCP at http://127.0.0.1:" << http.port() << "/mcp" << std::endl;
  http.run_until_signal();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before Google Benchmark sees the arguments, which would otherwise report --serve as
  // unrecognised and exit with 1, as happens when the port is left out.
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return serve(static_cast<unsigned short>(std::atoi(argv[2])));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
