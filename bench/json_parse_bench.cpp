// Reading 4 MiB of JSON by its shape: one object of distinct keys beside an ordinary array of
// records of the same size, in the quick reader and in nlohmann's parser (a fraction anywhere
// sends a text there), and the same object with every key written twice. Reading an object is
// meant to cost what an array of its size costs, whatever its keys.
//
//   build/bench/bench_json_parse_bench --benchmark_min_time=1
//
// Compare each "keys" row with the "array" row of the same reader (bytes_per_second).
#include <benchmark/benchmark.h>

#include <string>

#include "vaxo_json/parse.h"

namespace {

constexpr std::size_t kBytes = 4 * 1024 * 1024;

// {"key000000":0,"key000001":1,...} of about kBytes; `twice`: every key written again after the
// first half; `fraction`: a fraction at the end (nlohmann's parser reads the text then).
std::string distinct_keys(bool twice, bool fraction) {
  std::string text = "{";
  std::size_t i = 0;
  while (text.size() < kBytes) {
    const std::size_t name = twice ? i % (kBytes / 40) : i;
    text += "\"key" + std::to_string(1000000 + name) + "\":" + std::to_string(i) + ",";
    ++i;
  }
  text += fraction ? "\"end\":1.5}" : "\"end\":0}";
  return text;
}

// [{"id":0,"name":"record 0","open":true,"tags":["a","b"]},...] of about kBytes.
std::string ordinary_array(bool fraction) {
  std::string text = "[";
  for (std::size_t i = 0; text.size() < kBytes; ++i)
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"record )" + std::to_string(i) +
            R"(","open":true,"tags":["a","b"]},)";
  text += fraction ? R"({"id":1.5}])" : R"({"id":0}])";
  return text;
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    vaxo_json::Json value = vaxo_json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_QuickArray(benchmark::State& state) {
  static const std::string text = ordinary_array(false);
  read(state, text);
}
void BM_QuickKeys(benchmark::State& state) {
  static const std::string text = distinct_keys(false, false);
  read(state, text);
}
void BM_QuickKeysWrittenTwice(benchmark::State& state) {
  static const std::string text = distinct_keys(true, false);
  read(state, text);
}
void BM_NlohmannArray(benchmark::State& state) {
  static const std::string text = ordinary_array(true);
  read(state, text);
}
void BM_NlohmannKeys(benchmark::State& state) {
  static const std::string text = distinct_keys(false, true);
  read(state, text);
}
void BM_NlohmannKeysWrittenTwice(benchmark::State& state) {
  static const std::string text = distinct_keys(true, true);
  read(state, text);
}

BENCHMARK(BM_QuickArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickKeysWrittenTwice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannKeysWrittenTwice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
