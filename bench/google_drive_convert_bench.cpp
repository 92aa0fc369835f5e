// POST /connectors/google_drive/get_markdown_content through the real HTTP server (loopback,
// master key, the plug-in's default credential) against a fake Drive (files.get, the
// files.download operation, the download, the token refresh the download makes), for a 200-page
// PDF, a long DOCX and a 200-slide PPTX, beside the bare tool on the same bytes (pdftotext,
// pandoc, `vaxo internal pptx-to-markdown` started with posix_spawn, input from a file, output
// to a file), and the two halves of the call (the Drive exchanges alone, the conversion alone).
// The server's own cost is route - tool. peak_rss_mb is the process's high-water mark after the
// run; warm_up_mb what one first call per document left resident (paid once per process), and
// rss_growth_mb the high-water mark's growth over the resident size after those, to set beside
// input_mb.
//
//   build/bench/bench_google_drive_convert_bench --benchmark_repetitions=5
//   BENCH_WORKERS=2 build/bench/bench_google_drive_convert_bench --benchmark_filter=route
// (BENCH_WORKERS sets the server's worker threads: each keeps its own malloc arena, so with
// many workers the resident size grows until every worker has served a call.)
// BM_hostile_deck_route: decks of a few tens of KB whose one slide holds text that compresses
// well (quotes and backslashes, which JSON doubles, and control characters), named 30 times in
// the slide list: one whose Markdown stays just under VAXO_CONVERT_MAX_OUTPUT_BYTES (8 MiB,
// answered 200) and one far over it (answered 400), 1 or 3 requests at once. rss_growth_mb is
// the server process's high-water mark over its resident size before the run;
// child_peak_mb the largest conversion child's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vaxo_core/host.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/google_drive/convert_fixtures.h"
#include "vaxo_server_plugins/google_drive/fake_drive.h"
#include "vaxo_server_plugins/google_drive/helper/convert_markdown.h"
#include "vaxo_server_plugins/google_drive/plugin.h"
#include "vaxo_server_plugins/google_drive/services/download.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/pptx_reader.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/markdown_converter.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_web/server.h"

extern char** environ;

namespace {

namespace drive = vaxo_server_plugins::google_drive;
using vaxo_test::FakeResponse;
using vaxo_test::google_drive::FakeDrive;

constexpr const char* kMasterKey = "bench-master-key";
constexpr const char* kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kPptx = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

std::string sentence(int i) {
  return "Line " + std::to_string(i) + " of the quarterly report, with figures and a remark or two.";
}

std::string long_pdf() {
  std::vector<std::string> pages;
  for (int p = 0; p < 200; ++p) {
    std::string page;
    for (int l = 0; l < 45; ++l) page += (l ? "\n" : "") + sentence(p * 45 + l);
    pages.push_back(page);
  }
  return vaxo_test::google_drive::make_pdf(pages);
}

std::string long_docx() {
  std::string markdown;
  for (int s = 0; s < 200; ++s) {
    markdown += "# Section " + std::to_string(s) + "\n\n";
    for (int p = 0; p < 10; ++p) markdown += sentence(s * 10 + p) + " *Emphasis* and **strong** words.\n\n";
    markdown += "- first point\n- second point\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
  }
  return vaxo_test::google_drive::pandoc_document(markdown, "docx");
}

std::string long_pptx() {
  std::string markdown;
  for (int s = 0; s < 200; ++s) {
    markdown += "# Slide " + std::to_string(s) + "\n\n- " + sentence(s) + "\n- second point\n    - nested point\n\n";
    if (s % 10 == 0) markdown += "| a | b |\n|---|---|\n| 1 | 2 |\n\n";
    markdown += "::: notes\nWhat to say on slide " + std::to_string(s) + "\n:::\n\n";
  }
  return vaxo_test::google_drive::pandoc_document(markdown, "pptx");
}

// A deck whose one slide holds `text_bytes` of text, that slide named 30 times in the list.
std::string hostile_deck(std::size_t text_bytes) {
  using vaxo_test::google_drive::ZipPackage;
  ZipPackage deck(vaxo_test::google_drive::pandoc_document("# Hostile\n\n- PLACEHOLDER\n", "pptx"));
  std::string slide;
  for (const auto& [name, content] : deck.entries())
    if (name.starts_with("ppt/slides/slide") && content.find("PLACEHOLDER") != std::string::npos) slide = name;
  std::string slide_xml = deck.read(slide);
  std::string text;
  text.reserve(text_bytes);
  while (text.size() < text_bytes) text += "say &quot;\\n&quot; \x01\x02 and again; ";
  slide_xml.replace(slide_xml.find("PLACEHOLDER"), 11, text);
  std::string presentation = deck.read("ppt/presentation.xml");
  const auto first = presentation.find("<p:sldId ");
  const std::string entry = presentation.substr(first, presentation.find("/>", first) + 2 - first);
  const auto id_start = entry.find("id=\"") + 4;
  const std::size_t id_size = entry.find('"', id_start) - id_start;
  std::string repeated;
  for (int i = 0; i < 30; ++i) repeated += std::string(entry).replace(id_start, id_size, std::to_string(5000 + i));
  presentation.insert(presentation.find("</p:sldIdLst>"), repeated);
  return ZipPackage(deck.with_part("ppt/presentation.xml", presentation)).with_part(slide, slide_xml);
}

struct Document {
  const char* id;
  const char* mime_type;
  std::string bytes;
  std::string path;  // the bytes in a file, for the bare tool
  std::vector<std::string> tool;
};

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

struct Rig {
  std::filesystem::path dir;
  std::vector<Document> documents;
  FakeDrive fake;
  std::shared_ptr<const vaxo_server_plugins::google::auth::GoogleCredentials> credentials;
  vaxo_core::HostServices host;
  std::shared_ptr<drive::GoogleDriveApiPlugin> plugin;
  std::shared_ptr<vaxo_web::App> app;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding;
  std::unique_ptr<vaxo_web::Server> server;
  std::string base;
  long rss_before_kib = 0;
  long rss_first_kib = 0;
  long rss_warm_kib = 0;
  std::vector<Document> hostile;  // under the output cap, over it

  Rig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-convert-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    documents.push_back({"pdf-200", "application/pdf", long_pdf(), "", {"pdftotext", "-enc", "UTF-8", "-", "-"}});
    documents.push_back({"docx-long", kDocx, long_docx(), "", {"pandoc", "-f", "docx", "-t", "gfm", "--sandbox"}});
    documents.push_back({"pptx-200", kPptx, long_pptx(), "", {VAXO_PROGRAM, "internal", "pptx-to-markdown"}});
    // Drive serves each document: its metadata, the download operation and the download.
    const auto serve = [this](const Document& document, const char* extension) {
      fake.add(FakeDrive::file(document.id, std::string(document.id) + extension, document.mime_type, "root",
                               "2026-12-01T10:00:00.000Z"));
      fake.server.on("POST", std::string("/drive/v3/files/") + document.id + "/download",
                     FakeResponse::json({{"done", true},
                                         {"response", {{"downloadUri", fake.server.url(std::string("/d/") + document.id)}}}}));
      FakeResponse content;
      content.body = document.bytes;
      content.headers.emplace_back("Content-Type", document.mime_type);
      fake.server.on("GET", std::string("/d/") + document.id, content);
    };
    for (auto& document : documents) {
      document.path = (dir / document.id).string();
      std::ofstream(document.path, std::ios::binary) << document.bytes;
      serve(document, ".bin");
    }
    // Under the 8 MiB cap once quotes become text (&quot; is 6 bytes of XML, 1 of Markdown),
    // and far over it.
    hostile.push_back({"pptx-hostile-under", kPptx, hostile_deck(11u << 20), "", {}});
    hostile.push_back({"pptx-hostile-over", kPptx, hostile_deck(60u << 20), "", {}});
    for (const auto& document : hostile) serve(document, ".pptx");
    credentials = fake.credentials();

    ::setenv("VAXO_WHITELISTED_KEYS", kMasterKey, 1);
    auto config = fake.config();
    config->set_override("VAXO_DATABASE_URL", (dir / "vaxo.db").string());
    host = vaxo_core::make_host_services(config, dir);
    plugin = drive::make_google_drive_plugin(host);
    plugin->with_authentication_scheme(fake.credentials("drive-token", config));
    app = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app);
    binding = vaxo_server_plugins::handler::mount_http_plugins(
        *app, {plugin},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host.client_aware_service));
    vaxo_web::ServerOptions options;
    options.port = 0;
    if (const char* workers = std::getenv("BENCH_WORKERS")) options.workers = std::stoul(workers);
    server = std::make_unique<vaxo_web::Server>(app, options);
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
    // One call per document first: what stays after it (libmagic's database, the server's threads
    // and buffers) is paid once per process, not per call.
    rss_first_kib = status_kib("VmRSS:");
    const vaxo_http::Client http;
    vaxo_http::Options call;
    call.header("X-Api-Key", kMasterKey);
    call.timeout = std::chrono::seconds(300);
    for (const auto& document : documents) {
      auto answer = http.post(base + "/connectors/google_drive/get_markdown_content", vaxo_core::Json{{"id", document.id}}, call);
      if (answer.status != 200) throw std::runtime_error("warm-up call answered " + std::to_string(answer.status));
    }
    rss_warm_kib = status_kib("VmRSS:");
    rss_before_kib = rss_warm_kib;
    // The high-water mark starts again from here.
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  ~Rig() {
    server->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Rig& rig() {
  static Rig instance;
  return instance;
}

void report(benchmark::State& state, const Document& document) {
  state.counters["input_mb"] = static_cast<double>(document.bytes.size()) / 1e6;
  state.counters["peak_rss_mb"] = static_cast<double>(status_kib("VmHWM:")) / 1024.0;
  state.counters["rss_growth_mb"] = static_cast<double>(status_kib("VmHWM:") - rig().rss_before_kib) / 1024.0;
  state.counters["warm_up_mb"] = static_cast<double>(rig().rss_warm_kib - rig().rss_first_kib) / 1024.0;
  state.SetLabel(document.id);
}

void BM_get_markdown_content(benchmark::State& state) {
  auto& r = rig();
  const auto& document = r.documents.at(static_cast<std::size_t>(state.range(0)));
  drive::services::markdown_converters::converters::converter_library::ConversionOptions options;
  options.program = VAXO_PROGRAM;
  std::size_t markdown_bytes = 0;
  for (auto _ : state) {
    drive::services::GoogleDriveFileService files(*r.credentials);
    drive::services::GoogleDriveDownloadService downloads(r.credentials);
    drive::services::markdown_converters::MarkdownConverterService converters(options);
    auto result = drive::helper::get_markdown_content(files, downloads, converters, document.id);
    markdown_bytes = result["markdown"].get_ref<const std::string&>().size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["markdown_kb"] = static_cast<double>(markdown_bytes) / 1e3;
  report(state, document);
}

void BM_get_markdown_content_route(benchmark::State& state) {
  auto& r = rig();
  const auto& document = r.documents.at(static_cast<std::size_t>(state.range(0)));
  const vaxo_http::Client http;
  vaxo_http::Options options;
  options.header("X-Api-Key", kMasterKey);
  options.timeout = std::chrono::seconds(300);
  const std::string url = r.base + "/connectors/google_drive/get_markdown_content";
  const vaxo_core::Json body = {{"id", document.id}};
  for (auto _ : state) {
    auto answer = http.post(url, body, options);
    if (answer.status != 200) {
      state.SkipWithError(("get_markdown_content answered " + std::to_string(answer.status) + ": " + answer.body).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  report(state, document);
}

void BM_hostile_deck_route(benchmark::State& state) {
  auto& r = rig();
  const auto& document = r.hostile.at(static_cast<std::size_t>(state.range(0)));
  const auto at_once = static_cast<int>(state.range(1));
  const std::string url = r.base + "/connectors/google_drive/get_markdown_content";
  const long before_kib = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  std::size_t answer_bytes = 0;
  int status = 0;
  std::string refusal;
  for (auto _ : state) {
    std::vector<std::thread> calls;
    std::vector<vaxo_http::Response> answers(static_cast<std::size_t>(at_once));
    for (int i = 0; i < at_once; ++i) {
      calls.emplace_back([&, i] {
        vaxo_http::Options options;
        options.header("X-Api-Key", kMasterKey);
        options.timeout = std::chrono::seconds(300);
        answers[static_cast<std::size_t>(i)] = vaxo_http::Client().post(url, vaxo_core::Json{{"id", document.id}}, options);
      });
    }
    for (auto& call : calls) call.join();
    status = answers[0].status;
    answer_bytes = answers[0].body.size();
    if (status != 200) refusal = answers[0].body.substr(0, 200);
  }
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["status"] = status;
  state.counters["deck_kb"] = static_cast<double>(document.bytes.size()) / 1e3;
  state.counters["answer_mb"] = static_cast<double>(answer_bytes) / 1e6;
  state.counters["rss_growth_mb"] = static_cast<double>(status_kib("VmHWM:") - before_kib) / 1024.0;
  state.counters["child_peak_mb"] = static_cast<double>(children.ru_maxrss) / 1024.0;
  state.SetLabel(std::string(document.id) + (refusal.empty() ? "" : " " + refusal));
}

// The two halves of get_markdown_content: the Drive exchanges with the download alone, and the
// conversion alone (the converter on bytes already in memory).
void BM_download_only(benchmark::State& state) {
  auto& r = rig();
  const auto& document = r.documents.at(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    drive::services::GoogleDriveFileService files(*r.credentials);
    drive::services::GoogleDriveDownloadService downloads(r.credentials);
    benchmark::DoNotOptimize(files.get_file({{"fileId", document.id}, {"fields", "id,name,mimeType"}}));
    benchmark::DoNotOptimize(downloads.download_file(document.id));
  }
  report(state, document);
}

void BM_convert_only(benchmark::State& state) {
  auto& r = rig();
  const auto& document = r.documents.at(static_cast<std::size_t>(state.range(0)));
  drive::services::markdown_converters::converters::converter_library::ConversionOptions options;
  options.program = VAXO_PROGRAM;
  drive::services::markdown_converters::MarkdownConverterService converters(options);
  for (auto _ : state) benchmark::DoNotOptimize(converters.get_converter(document.mime_type).convert(document.bytes));
  report(state, document);
}

// The tool alone: started with posix_spawn, standard input from the file, standard output to a
// file, waited for.
void BM_bare_tool(benchmark::State& state) {
  auto& r = rig();
  const auto& document = r.documents.at(static_cast<std::size_t>(state.range(0)));
  const std::string out = document.path + ".md";
  std::vector<char*> argv;
  std::vector<std::string> args = document.tool;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, document.path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start the tool");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the tool failed");
      break;
    }
  }
  report(state, document);
}

}  // namespace

BENCHMARK(BM_bare_tool)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_download_only)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_convert_only)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_get_markdown_content)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_get_markdown_content_route)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_hostile_deck_route)
    ->ArgsProduct({{0, 1}, {1, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The route converts presentations with the running program's internal command, as `vaxo`
// does; this program answers it the same way.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "internal" && std::string(argv[2]) == "pptx-to-markdown") {
    return drive::services::markdown_converters::converters::converter_library::run_pptx_to_markdown_command();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
