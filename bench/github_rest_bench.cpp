// The issue comment listing (get_issue_comments) on an issue with 10,000 comments served by a
// fake GitHub on loopback, 100 a page (101 requests with the closing empty page):
// - the first call (every page fetched, the list stored in an in-process cache) beside the same
//   101 GETs sent and received as plain HTTP (the fake's own answer time);
// - a cached call (date bounds, sort by update time, one page of 30) beside one JSON parse of
//   the cached text, the least any call that reads the entry must do.
// Counters: comments per second. first call / answers is the listing's own cost on a fetch,
// cached call / parse its cost on every later call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_issues.h"
#include "vaxo_server_plugins/github/helper/issues.h"

namespace {

namespace gh = vaxo_test::github;
namespace helper = vaxo_server_plugins::github::helper;
namespace model = vaxo_server_plugins::github::helper::model;

constexpr int kComments = 10000;
constexpr int kRequests = kComments / 100 + 1;
const std::string kPath = "/repos/acme/api/issues/7/comments";

const std::vector<nlohmann::ordered_json>& comments() {
  static const auto all = gh::rising_comments(kComments);
  return all;
}

void BM_IssueCommentsFirstCall(benchmark::State& state) {
  gh::FakeGithub github;
  gh::serve_comment_pages(github.server, kPath, comments());
  vaxo_core::InProcessCacheService cache;
  for (auto _ : state) {
    auto [page, meta] = helper::get_issue_comments("acme", "api", 7, github.auth, cache, {.force_new = true});
    if (meta["total"] != kComments) state.SkipWithError("wrong number of comments");
    benchmark::DoNotOptimize(page);
    github.server.clear_requests();
  }
  state.SetItemsProcessed(state.iterations() * kComments);
}
BENCHMARK(BM_IssueCommentsFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 101 exchanges as plain GETs whose answers are only received.
void BM_FakeCommentPagesOnly(benchmark::State& state) {
  gh::FakeGithub github;
  gh::serve_comment_pages(github.server, kPath, comments());
  const vaxo_http::Client client;
  std::vector<std::string> urls;
  for (int page = 1; page <= kRequests; ++page) {
    urls.push_back(github.server.url(kPath) + "?owner=acme&repo=api&page=" + std::to_string(page) + "&per_page=100");
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& url : urls) bytes += client.get(url).body.size();
    benchmark::DoNotOptimize(bytes);
    github.server.clear_requests();
  }
  state.SetItemsProcessed(state.iterations() * kComments);
}
BENCHMARK(BM_FakeCommentPagesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IssueCommentsCachedCall(benchmark::State& state) {
  gh::FakeGithub github;
  gh::serve_comment_pages(github.server, kPath, comments());
  vaxo_core::InProcessCacheService cache;
  helper::get_issue_comments("acme", "api", 7, github.auth, cache);
  const std::size_t fetched = github.server.request_count();
  // Half of the comments pass the bounds; the page is the third of 30.
  const helper::GetIssueCommentsOptions options{.created_at_from = "2024-01-01T01:23:20Z",
                                                .updated_at_to = "2024-02-02T00:00:00Z",
                                                .per_page = 30,
                                                .page = 3,
                                                .order_by = model::IssueCommentOrderField::UPDATED_AT,
                                                .direction = model::Direction::ASC};
  for (auto _ : state) {
    auto [page, meta] = helper::get_issue_comments("acme", "api", 7, github.auth, cache, options);
    benchmark::DoNotOptimize(page);
    benchmark::DoNotOptimize(meta);
  }
  if (github.server.request_count() != fetched) state.SkipWithError("cached calls reached GitHub");
  state.SetItemsProcessed(state.iterations() * kComments);
}
BENCHMARK(BM_IssueCommentsCachedCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// One parse of the text the cached calls read.
void BM_CachedTextParseOnly(benchmark::State& state) {
  gh::FakeGithub github;
  gh::serve_comment_pages(github.server, kPath, comments());
  vaxo_core::InProcessCacheService cache;
  helper::get_issue_comments("acme", "api", 7, github.auth, cache);
  const auto key = vaxo_core::CacheService::build_key(helper::GITHUB_ISSUE_COMMENT_CACHE_KEY, "acme/api/7",
                                                      vaxo_core::sha512_hex("gh-token"));
  const auto text = cache.get(key).value_or("");
  for (auto _ : state) {
    auto parsed = vaxo_json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kComments);
}
BENCHMARK(BM_CachedTextParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
