// Response filters on a large answer: ~10 MB of issue-like objects. Filtering (one root filter
// and two regular filters) should cost no more than parsing the same JSON text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vaxo_server_plugins/common/filter/filter.h"
#include "vaxo_server_plugins/handler/interface.h"
#include "vaxo_server_plugins/handler/model.h"

namespace {

using vaxo_server_plugins::common::filter::CustomFieldFilter;
using vaxo_server_plugins::common::filter::filter_items_by_custom_fields;
using vaxo_server_plugins::common::filter::filters_from_json;
using Json = nlohmann::ordered_json;

// The text is generated once, from the index alone, so each run and each benchmark sees the same
// issues.
const std::string& issues_text() {
  static const std::string text = [] {
    static const char* kLabels[] = {"bug", "enhancement", "documentation", "good first issue", "question",
                                    "wontfix", "duplicate", "help wanted"};
    static const char* kStates[] = {"open", "closed"};
    Json issues = Json::array();
    std::string body(600, 'x');
    std::size_t size = 0;
    // The running size adds each issue's own text plus one byte for its comma, which avoids
    // writing the growing array again at every step. With the brackets, the final text is one byte
    // longer than this sum.
    for (int i = 0; size < 10'000'000; ++i) {
      Json labels = Json::array();
      for (int l = 0; l < 1 + i % 4; ++l) {
        // An issue has one to four labels, and a step of 3 through 8 names never repeats a name
        // within one issue. For i = 3 the indexes are 3, 6, 1 and 4: "good first issue",
        // "duplicate", "enhancement" and "question".
        const char* name = kLabels[(i + l * 3) % 8];
        labels.push_back({{"id", 1000 + (i + l) % 8}, {"node_id", "LA_kwDOA" + std::to_string(l)},
                          {"name", name}, {"color", "d73a4a"}, {"default", l == 0},
                          {"description", std::string("Label ") + name}});
      }
      // Days stop at 28, so the date is valid in every month. For i = 13 the text is
      // 2023-02-14T13:13:31Z.
      const int month = 1 + i % 12, day = 1 + i % 28;
      char created[32];
      std::snprintf(created, sizeof created, "%04d-%02d-%02dT%02d:%02d:%02dZ", 2022 + i % 3, month, day, i % 24,
                    i % 60, (i * 7) % 60);
      // Odd issues are closed and carry a closing time; even ones are open with a null there. The
      // 600-byte body keeps i below 17,000, so the id sum stays within a 32-bit int.
      Json issue = {
          {"id", 2000000000 + i},
          {"node_id", "I_kwDOAbc" + std::to_string(i)},
          {"number", i + 1},
          {"title", "Issue number " + std::to_string(i) + " about something that broke"},
          {"state", kStates[i % 2]},
          {"locked", false},
          {"user", {{"login", "user" + std::to_string(i % 50)}, {"id", 100 + i % 50},
                    {"type", i % 10 == 0 ? "Bot" : "User"}, {"site_admin", false},
                    {"html_url", "https://github.com/user" + std::to_string(i % 50)}}},
          {"labels", labels},
          {"assignees", Json::array({{{"login", "dev" + std::to_string(i % 7)}, {"id", 7 + i % 7}}})},
          {"comments", i % 37},
          {"created_at", created},
          {"updated_at", created},
          {"closed_at", i % 2 ? Json(created) : Json(nullptr)},
          {"author_association", "CONTRIBUTOR"},
          {"reactions", {{"total_count", i % 5}, {"+1", i % 3}, {"-1", 0}, {"laugh", 0}, {"heart", i % 2}}},
          {"body", body},
      };
      size += issue.dump().size() + 1;
      issues.push_back(std::move(issue));
    }
    return issues.dump();
  }();
  return text;
}

const std::vector<CustomFieldFilter>& bench_filters() {
  // The root filter has to stay first, because BM_FilterIssuesRegularBorrowed drops it by
  // position. In the generated data, 27 of every 60 issues have both a creation date inside this
  // range and the user type "User".
  static const std::vector<CustomFieldFilter> filters = filters_from_json(Json::parse(R"([
    {"type": "string_list", "root": "labels", "field_name": "name", "values": ["bug", "enhancement", "question"]},
    {"type": "date_range", "field_name": "created_at", "from_date": "2023-01-01", "to_date": "2024-06-30T23:59:59Z"},
    {"type": "string", "field_name": "user.type", "value": "user"}
  ])"));
  return filters;
}

void BM_ParseIssues(benchmark::State& state) {
  const std::string& text = issues_text();
  for (auto _ : state) {
    // The tree is also freed inside the timed part, at the end of each pass, whereas
    // BM_FilterIssuesOwned frees its result with the timer paused.
    Json parsed = Json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["items"] = static_cast<double>(Json::parse(text).size());
}

// The answer wrapper's case: the data is handed over and filtered in place.
void BM_FilterIssuesOwned(benchmark::State& state) {
  const std::string& text = issues_text();
  const Json parsed = Json::parse(text);
  const auto& filters = bench_filters();
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The filter call takes the data over, so each pass needs a fresh deep copy, made while the
    // timer is paused.
    Json data = parsed;
    state.ResumeTiming();
    Json result = filter_items_by_custom_fields(std::move(data), filters);
    kept = result.size();
    state.PauseTiming();
    result = Json();  // freeing the answer is not the filter's cost
    state.ResumeTiming();
  }
  // The rate is based on the input text, as in BM_ParseIssues, so the two can be compared
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["kept"] = static_cast<double>(kept);
}

// Regular filters only on data the caller keeps: only the kept items are copied.
void BM_FilterIssuesRegularBorrowed(benchmark::State& state) {
  const Json parsed = Json::parse(issues_text());
  // Skips the first entry, the root filter on labels, and keeps the date range and user type
  // filters.
  const std::vector<CustomFieldFilter> filters(bench_filters().begin() + 1, bench_filters().end());
  std::size_t kept = 0;
  for (auto _ : state) {
    // The parsed data is passed without a move, so it serves every pass with no new copy. Freeing
    // the result is timed here.
    Json result = filter_items_by_custom_fields(parsed, filters);
    kept = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["kept"] = static_cast<double>(kept);
}

// The whole answer wrapper on the same data: snake_case keys, the three filters, then three
// response fields, and the JSON envelope (its text included). The handler hands over its data.
void BM_WrapIssues(benchmark::State& state) {
  using namespace vaxo_server_plugins::handler;
  const Json parsed = Json::parse(issues_text());
  Json slot;
  // The handler ignores its request and moves the slot out, which keeps a deep copy of the data
  // out of the timed part. The slot is empty afterwards and must be refilled before each call.
  auto handler = vaxo_model::route("search", "", {"request"}, [&slot](const BaseRequestModel&) { return std::move(slot); });
  auto wrapped = HttpHandler::_wrap_response(handler);
  // The outer key matches the parameter name given to the route. The filters repeat those of
  // bench_filters() and must change together with them for the timings to stay comparable.
  Json args = {{"request",
                {{"response_fields", {"id", "title", "user.login"}},
                 {"response_filters", Json::parse(R"([
    {"type": "string_list", "root": "labels", "field_name": "name", "values": ["bug", "enhancement", "question"]},
    {"type": "date_range", "field_name": "created_at", "from_date": "2023-01-01", "to_date": "2024-06-30T23:59:59Z"},
    {"type": "string", "field_name": "user.type", "value": "user"}])")}}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    slot = parsed;
    state.ResumeTiming();
    vaxo_web::Response response = (*wrapped)(args);
    bytes = response.body.size();
    state.PauseTiming();
    // Replacing the response frees its text while the timer is paused.
    response = vaxo_web::Response();
    state.ResumeTiming();
  }
  // The rate counts the issues text going in; the size of the much reduced answer is reported
  // separately as answer_bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * issues_text().size()));
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ParseIssues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterIssuesOwned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterIssuesRegularBorrowed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapIssues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
