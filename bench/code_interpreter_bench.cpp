// POST /connectors/code_interpreter/execute_code through the real HTTP server (loopback) against
// an E2B faked on loopback that answers at once: a data set of 10,000 rows and five created files
// of 1 MB each. The request time includes the file watcher's fixed 0.5 s wait. Beside it, the
// plug-in's own share of the work (the data set's CSV, the artifacts' base64, the answer map),
// the envelope's JSON text of that answer, and a raw JSON parse of the same bytes (the request
// body and the answer).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/crypto.h"
#include "vaxo_core/host.h"
#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/code_interpreter/fake_e2b.h"
#include "vaxo_server_plugins/code_interpreter/helper/execute_code.h"
#include "vaxo_server_plugins/code_interpreter/plugin.h"
#include "vaxo_server_plugins/code_interpreter/service/sandbox_creator.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_web/server.h"

namespace {

using vaxo_core::Json;
using namespace vaxo_test::code_interpreter;
namespace ci = vaxo_server_plugins::code_interpreter;

constexpr const char* kMasterKey = "bench-master-key";
constexpr int kRows = 10'000;
constexpr int kFiles = 5;
constexpr std::size_t kFileBytes = 1u << 20;

Json request_body() {
  Json rows = Json::array();
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({{"id", i}, {"region", i % 2 ? "north" : "south"}, {"amount", i * 1.25}, {"note", "row, quoted"}});
  }
  return Json{{"code", "for i in range(5): df.to_csv(f'/output/f{i}.bin')"},
              {"data_source", rows},
              {"output_dirs", {"/output"}}};
}

std::string file_bytes(int i) {
  std::string bytes(kFileBytes, '\0');
  for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 31 + i) & 0xFF);
  return bytes;
}

struct Rig {
  FakeE2B e2b;
  std::filesystem::path dir;
  vaxo_core::HostServices host;
  std::shared_ptr<ci::CodeInterpreterPlugin> plugin;
  std::shared_ptr<vaxo_web::App> app;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding;
  std::unique_ptr<vaxo_web::Server> server;
  std::string base;
  std::string body = request_body().dump();

  Rig() {
    ::setenv("VAXO_WHITELISTED_KEYS", kMasterKey, 1);
    Json events = Json::array();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      events.push_back(create_event(name));
      e2b.downloads["/output/" + name] = vaxo_test::FakeResponse::text(file_bytes(i), 200, "application/octet-stream");
    }
    e2b.events_by_dir["/output"] = events;
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-ci-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto config = std::make_shared<vaxo_core::ConfigService>();
    config->set_override("VAXO_DATABASE_URL", (dir / "vaxo.db").string());
    e2b.configure(*config);
    config->set_override("E2B_API_KEY", kE2bApiKey);
    host = vaxo_core::make_host_services(config, dir);
    plugin = ci::make_code_interpreter_plugin(host);
    app = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app);
    binding = vaxo_server_plugins::handler::mount_http_plugins(
        *app, {plugin},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host.client_aware_service));
    vaxo_web::ServerOptions options;
    options.port = 0;
    server = std::make_unique<vaxo_web::Server>(app, options);
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  ~Rig() {
    server->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

std::string answer_text() {
  static const std::string text = [] {
    Rig& r = rig();
    vaxo_http::Options options;
    options.header("X-Api-Key", kMasterKey);
    options.timeout = std::chrono::seconds(60);
    return vaxo_http::Client().post(r.base + "/connectors/code_interpreter/execute_code",
                                    vaxo_http::Body::raw(r.body, "application/json"), options)
        .body;
  }();
  return text;
}

void BM_ExecuteCodeRoute(benchmark::State& state) {
  Rig& r = rig();
  const vaxo_http::Client http;
  vaxo_http::Options options;
  options.header("X-Api-Key", kMasterKey);
  options.timeout = std::chrono::seconds(60);
  const std::string url = r.base + "/connectors/code_interpreter/execute_code";
  const auto body = vaxo_http::Body::raw(r.body, "application/json");
  for (auto _ : state) {
    auto answer = http.post(url, body, options);
    if (answer.status != 200 || answer.body.find("\"artifacts\"") == std::string::npos) {
      state.SkipWithError("execute_code did not answer the artifacts");
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ExecuteCodeRoute)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the plug-in itself does with the bytes: the CSV of the data set, the base64 of the five
// files and the answer map. Writing the answer as JSON text is the envelope's (BM_AnswerDump).
void BM_PluginOwnShare(benchmark::State& state) {
  const Json body = request_body();
  ci::helper::DataSource rows;
  for (const auto& row : body["data_source"]) rows.push_back(ci::helper::DataRow{row});
  std::vector<ci::entities::File> files;
  for (int i = 0; i < kFiles; ++i) {
    files.emplace_back(file_bytes(i), "application/octet-stream", "f" + std::to_string(i) + ".bin",
                       "/output/f" + std::to_string(i) + ".bin");
  }
  const Json result = {{"status", "success"}, {"code", "x"}, {"stdout", ""}, {"stderr", ""}, {"error", ""},
                       {"duration_ms", 1}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ci::helper::rows_to_csv(rows));
    Json answer = ci::helper::create_multiple_artifacts_response(ci::helper::_create_execution_summary(result, files),
                                                                 ci::helper::_create_artifacts_from_files(files));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_PluginOwnShare)->UseRealTime()->Unit(benchmark::kMillisecond);

// The parts of that share, one by one, and the envelope's JSON text of the answer.
void BM_Csv(benchmark::State& state) {
  const Json body = request_body();
  ci::helper::DataSource rows;
  for (const auto& row : body["data_source"]) rows.push_back(ci::helper::DataRow{row});
  for (auto _ : state) benchmark::DoNotOptimize(ci::helper::rows_to_csv(rows));
}
BENCHMARK(BM_Csv)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Artifacts(benchmark::State& state) {
  std::vector<ci::entities::File> files;
  for (int i = 0; i < kFiles; ++i) files.emplace_back(file_bytes(i), "application/octet-stream", "f", "/output/f");
  for (auto _ : state) benchmark::DoNotOptimize(ci::helper::_create_artifacts_from_files(files));
}
BENCHMARK(BM_Artifacts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AnswerDump(benchmark::State& state) {
  std::vector<ci::entities::File> files;
  for (int i = 0; i < kFiles; ++i) files.emplace_back(file_bytes(i), "application/octet-stream", "f", "/output/f");
  const Json answer = ci::helper::create_multiple_artifacts_response("summary", ci::helper::_create_artifacts_from_files(files));
  for (auto _ : state) benchmark::DoNotOptimize(answer.dump());
}
BENCHMARK(BM_AnswerDump)->UseRealTime()->Unit(benchmark::kMillisecond);

// The packages to install: many distinct short names (a request's `additional_packages` of 256
// KiB holds about 30,000) cost time linear in their number (the argument).
void BM_PreparePackages(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < state.range(0); ++i) names.push_back("p" + std::to_string(i));
  const std::optional<std::vector<std::string>> given = names;
  for (auto _ : state) benchmark::DoNotOptimize(ci::service::prepare_packages(given));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PreparePackages)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// A raw parse of the same bytes: the request body and the answer.
void BM_RawJsonParseOfTheSameBytes(benchmark::State& state) {
  const std::string request = rig().body;
  const std::string answer = answer_text();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vaxo_json::parse(request));
    benchmark::DoNotOptimize(vaxo_json::parse(answer));
  }
  state.counters["bytes"] = static_cast<double>(request.size() + answer.size());
}
BENCHMARK(BM_RawJsonParseOfTheSameBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
