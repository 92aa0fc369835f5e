// Markdown imports at once (update_document_markdown against a fake Drive on loopback, the real
// pandoc), each of BENCH_MARKDOWN_MB MB of short paragraphs (what takes pandoc the most memory
// per byte), BENCH_IMPORTS of them started together, under the conversion settings of the
// environment (VAXO_CONVERT_BUDGET_BYTES: half of the machine's memory unless set). A sampler
// reads every 10 ms the private memory (RssAnon) of this process's pandoc children and keeps the
// most they held together: children_peak_mb, to set beside budget_mb and need_mb (what one
// import reserves). most_at_once is the most pandoc children seen together; refused the imports
// answered 503 because the budget had no room within VAXO_CONVERT_BUDGET_WAIT_SECONDS (set to
// BENCH_WAIT_SECONDS, 900 unless given, so that every import runs).
//
//   BENCH_IMPORTS=10 BENCH_MARKDOWN_MB=5 nice build/bench/bench_google_docs_import_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/child_process.h"
#include "vaxo_core/memory_budget.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google_docs/docs_fixture.h"
#include "vaxo_server_plugins/google_docs/helper/update_document_markdown.h"
#include "vaxo_server_plugins/google_docs/import_fixtures.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace {

namespace docs = vaxo_server_plugins::google_docs;
constexpr double kMegabyte = 1e6;

long long env_number(const char* name, long long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoll(value) : fallback;
}

void BM_imports_at_once(benchmark::State& state) {
  const auto imports = static_cast<int>(env_number("BENCH_IMPORTS", 10));
  const auto markdown_bytes = static_cast<std::size_t>(env_number("BENCH_MARKDOWN_MB", 5) * 1'000'000);
  const std::string markdown = vaxo_test::google_docs::short_paragraphs(markdown_bytes);

  vaxo_test::google_docs::TemporaryRoot temp;
  vaxo_test::google_docs::DocsFake google;
  google.add(vaxo_test::google_drive::FakeDrive::file("doc-1", "Plan", "application/vnd.google-apps.document", "root",
                                                      "2026-12-10T10:00:00.000Z"));
  auto settings = google.docs_config();
  settings->set_override(vaxo_core::kConvertBudgetWaitSecondsSetting,
                         std::to_string(env_number("BENCH_WAIT_SECONDS", 900)));
  const auto credentials = google.docs_credentials();
  const vaxo_server_plugins::google_drive::services::GoogleDriveFileService files(*credentials);
  const auto request = vaxo_model::parse<docs::requests::UpdateDocumentMarkdownRequest>(
      {{"document_id", "doc-1"}, {"markdown_content", markdown}}, "body");
  const auto limits = vaxo_core::conversion_options(*settings);

  int refused = 0;
  int failed = 0;
  int most_at_once = 0;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    vaxo_test::google_docs::ChildSampler sampler("pandoc");
    std::vector<std::future<void>> runs;
    for (int i = 0; i < imports; ++i) {
      runs.push_back(std::async(std::launch::async, [&] {
        docs::helper::update_document_markdown(request, files, settings.get());
      }));
    }
    for (auto& run : runs) {
      try {
        run.get();
      } catch (const vaxo_core::MemoryBudgetBusy&) {
        ++refused;
      } catch (const std::exception& e) {
        ++failed;
        state.SkipWithError(e.what());
      }
    }
    sampler.stop();
    most_at_once = std::max(most_at_once, sampler.most_at_once());
    peak = std::max(peak, sampler.most_memory_bytes());
  }
  // What one import reserves: the base limit and 768 bytes per byte of Markdown.
  const double need = static_cast<double>(limits.memory_bytes) + 768.0 * static_cast<double>(markdown.size());
  state.counters["imports"] = imports;
  state.counters["markdown_mb"] = static_cast<double>(markdown.size()) / kMegabyte;
  state.counters["budget_mb"] = static_cast<double>(limits.budget_bytes) / kMegabyte;
  state.counters["need_mb"] = need / kMegabyte;
  state.counters["children_peak_mb"] = static_cast<double>(peak) / kMegabyte;
  state.counters["most_at_once"] = most_at_once;
  state.counters["refused"] = refused;
  state.counters["failed"] = failed;
}
BENCHMARK(BM_imports_at_once)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
