// Cost of building GitHub's GraphQL issue records from one page of an issue list: 100 issue nodes
// with labels, assignees, a milestone, project items with field values and projects, next to a
// plain JSON parse of the same answer text. Target: the records under 2x the parse.
#include <benchmark/benchmark.h>

#include <string>

#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/gql/fragments/issue.h"

namespace {

using vaxo_core::Json;
using vaxo_server_plugins::github::gql::fragments::GQLIssue;

// Varies the record by n so a page mixes cases: n = 3 gives CLOSED with a closedAt time, while n =
// 1 gives OPEN with a null closedAt. Both fields test n % 3 and must change together to stay
// consistent.
Json issue_node(int n) {
  Json labels = Json::array();
  for (int i = 0; i < 3; ++i)
    labels.push_back({{"id", "LA_kwDOAbc" + std::to_string(i)}, {"name", "label-" + std::to_string(i)},
                      {"color", "d73a4a"}, {"description", "Something isn't working"}, {"isDefault", i == 0}});
  // The field values cover a select option, a text, a date and a number, then an empty object,
  // which is what GraphQL returns for a union member that no fragment in the query matches.
  Json item = {{"id", "PVTI_lADOBx" + std::to_string(n)},
               {"type", "ISSUE"},
               {"createdAt", "2024-11-04T09:12:44Z"},
               {"updatedAt", "2024-11-05T10:01:02Z"},
               {"fieldValues",
                {{"nodes",
                  {{{"name", "In Progress"}, {"optionId", "47fc9ee4"}, {"field", {{"name", "Status"}}}},
                   {{"text", "Issue title " + std::to_string(n)}, {"field", {{"name", "Title"}}}},
                   {{"date", "2024-11-30"}, {"field", {{"name", "Due"}}}},
                   {{"number", 5}, {"field", {{"name", "Estimate"}}}},
                   Json::object()}}}}};
  return {{"id", "I_kwDOAbcDef" + std::to_string(n)},
          {"number", n},
          {"url", "https://github.com/VAXO-ADMIN/api/issues/" + std::to_string(n)},
          {"assignees", {{"nodes", {{{"login", "alice"}}, {{"login", "bob"}}}}}},
          {"body", std::string(400, 'b')},
          {"state", n % 3 ? "OPEN" : "CLOSED"},
          {"closedAt", n % 3 ? Json(nullptr) : Json("2024-11-06T11:00:00Z")},
          {"parent", nullptr},
          {"author", {{"login", "carol"}}},
          {"createdAt", "2024-10-01T08:00:00Z"},
          {"updatedAt", "2024-11-05T10:01:02Z"},
          {"title", "Issue title " + std::to_string(n)},
          {"comments", {{"totalCount", n % 7}}},
          {"labels", {{"nodes", labels}}},
          {"closedByPullRequestsReferences", {{"nodes", Json::array()}}},
          {"milestone",
           {{"id", "MI_kwDO1"}, {"number", 3}, {"title", "v1.2"}, {"description", nullptr}, {"closed", false},
            {"state", "OPEN"}, {"createdAt", "2024-09-01T00:00:00Z"}, {"updatedAt", "2024-10-01T00:00:00Z"},
            {"closedAt", nullptr}, {"dueOn", "2024-12-01T00:00:00Z"}}},
          {"projectItems", {{"nodes", {item}}}},
          {"projectsV2", {{"nodes", {{{"id", "PVT_kwDO1"}, {"number", 1}, {"title", "Roadmap"},
                                      {"url", "https://github.com/orgs/VAXO-ADMIN/projects/1"}}}}}},
          {"repository", {{"name", "api"}, {"owner", {{"login", "VAXO-ADMIN"}}}}}};
}

// The text is built on the first call and kept for the life of the process, so both benchmarks
// work from identical input and the returned reference stays valid.
const std::string& page_text() {
  static const std::string text = [] {
    Json nodes = Json::array();
    // The count of 100 is repeated in totalCount below and in both SetItemsProcessed calls; change
    // them together or the items rate will be wrong.
    for (int n = 1; n <= 100; ++n) nodes.push_back(issue_node(n));
    Json answer = {{"data", {{"repository", {{"issues", {{"totalCount", 100}, {"nodes", nodes}}}}}}}};
    return answer.dump();
  }();
  return text;
}

void BM_RawJsonParseOfPage(benchmark::State& state) {
  // Fetched before the timed loop so that building and dumping the page is not measured.
  const std::string& text = page_text();
  // The parsed result is a temporary, so each iteration also pays for destroying it.
  for (auto _ : state) benchmark::DoNotOptimize(vaxo_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_RawJsonParseOfPage);

// Parses once outside the loop, so the time covers only turning 100 parsed nodes into records. One
// iteration is one page here as in the parse benchmark, which makes their times per iteration
// directly comparable.
void BM_GQLIssueFromDictOfPage(benchmark::State& state) {
  const Json page = vaxo_json::parse(page_text());
  // Refers into page, which must outlive the loop.
  const Json& nodes = page["data"]["repository"]["issues"]["nodes"];
  for (auto _ : state) {
    for (const Json& node : nodes) benchmark::DoNotOptimize(GQLIssue::from_dict(node));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_GQLIssueFromDictOfPage);

}  // namespace

BENCHMARK_MAIN();
