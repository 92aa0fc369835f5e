// The issue project-details walk (gql_get_all_issues_project_details) over 50 pages of 100
// issues with project items, served by a fake GitHub on loopback, beside the same 50 POSTs
// sent and read as plain HTTP (the fake's own answer time, with no document check, JSON reading
// or records), and beside the records alone (each answer read as JSON and its nodes turned into
// records, no exchange). Counters: issues per second; walk / answers is the walk's own cost, and
// records / walk the share of it that the records take.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/gql/issue.h"
#include "vaxo_server_plugins/github/gql/paging.h"

namespace {

using vaxo_core::Json;
namespace gh = vaxo_test::github;
namespace gql = vaxo_server_plugins::github::gql;

constexpr int kPages = 50;
constexpr int kPerPage = 100;
constexpr int kIssues = kPages * kPerPage;

// Answers built once: page k (0-based) for the cursor "cursor-k".
struct Pages {
  std::vector<std::string> bodies;
  Pages() {
    for (int page = 0; page < kPages; ++page) {
      Json nodes = Json::array();
      for (int n = page * kPerPage + 1; n <= (page + 1) * kPerPage; ++n) {
        Json node = gh::project_details_node(n);
        node["projectItems"]["nodes"].push_back(gh::project_item_node(n + kIssues));
        node["projectsV2"]["nodes"].push_back(gh::project_node(2));
        nodes.push_back(std::move(node));
      }
      const bool has_next = page + 1 < kPages;
      Json body = {{"data",
                    {{"repository",
                      {{"issues",
                        {{"nodes", std::move(nodes)},
                         {"pageInfo", {{"hasNextPage", has_next}, {"endCursor", "cursor-" + std::to_string(page + 1)}}}}}}}}}};
      bodies.push_back(body.dump());
    }
  }
};

const Pages& pages() {
  static const Pages p;
  return p;
}

void serve(gh::FakeGithub& github) {
  github.server.on("POST", "/graphql", [](const vaxo_test::RecordedRequest& r) {
    int page = 0;
    if (auto after = gh::cursor_argument(r, "after")) page = std::stoi(after->substr(after->find('-') + 1));
    return vaxo_test::FakeResponse::text(pages().bodies.at(page), 200, "application/json");
  });
}

void BM_IssueProjectDetailsWalk(benchmark::State& state) {
  gh::FakeGithub github;
  serve(github);
  for (auto _ : state) {
    auto details = gql::gql_get_all_issues_project_details(github.auth, "acme", "api");
    if (details.size() != static_cast<std::size_t>(kIssues)) state.SkipWithError("wrong number of issues");
    benchmark::DoNotOptimize(details);
    github.server.clear_requests();
  }
  state.SetItemsProcessed(state.iterations() * kIssues);
}
BENCHMARK(BM_IssueProjectDetailsWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 50 exchanges as plain POSTs whose answers are only received.
void BM_FakeAnswersOnly(benchmark::State& state) {
  gh::FakeGithub github;
  serve(github);
  const vaxo_http::Client client;
  std::vector<vaxo_http::Body> requests;
  for (int page = 0; page < kPages; ++page) {
    const std::string text = gql::with_page_query(
        gql::GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY(),
        gql::construct_page_query(false, kPerPage, page == 0 ? std::nullopt : std::optional<std::string>("cursor-" + std::to_string(page))));
    requests.push_back(vaxo_http::Body::json({{"query", text}, {"variables", {{"owner", "acme"}, {"repo", "api"}}}}));
  }
  const std::string url = github.server.url("/graphql");
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& body : requests) bytes += client.post(url, body).body.size();
    benchmark::DoNotOptimize(bytes);
    github.server.clear_requests();
  }
  state.SetItemsProcessed(state.iterations() * kIssues);
}
BENCHMARK(BM_FakeAnswersOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's own work on the 50 answers without any exchange: reading each body as JSON and
// building the records.
void BM_ProjectDetailsRecordsOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t built = 0;
    for (const auto& body : pages().bodies) {
      const Json answer = vaxo_json::parse(body);
      for (const auto& node : answer["data"]["repository"]["issues"]["nodes"]) {
        built += gql::GQLIssueProjectDetails::from_dict(node).has_value();
      }
    }
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(state.iterations() * kIssues);
}
BENCHMARK(BM_ProjectDetailsRecordsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
