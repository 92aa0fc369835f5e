// Contribution statistics (get_user_statistics) of an organisation of 100 members, four kinds
// each, five repositories a kind with ten items a page and one repository in five with a second
// page, against a fake GitHub on loopback and the in-process cache:
// - StatisticsCold: every entry cleared per iteration: the member list (4 pages), the node id
//   and per user one first GraphQL request plus 4 further-page requests (501 GraphQL requests with the node id);
//   expected near that many x FakeContributionsAnswerOnly;
// - StatisticsWarm: everything cached: per user four cache reads and parses and the aggregates;
//   expected far below one GraphQL round trip per user;
// - CachedUserParseOnly: the four cached texts of one user read and parsed, the least a warm
//   call pays per user;
// - FakeContributionsAnswerOnly: one userContributions request of all four kinds sent and its
//   answer received as plain HTTP: the fake's own answer time per round trip.
// Counter "per_user": seconds per user (per round trip for the answer-only baseline).
// Logs below warning are turned off (VAXO_LOG_LEVEL=warning unless set): the fetcher's cache
// and fetch lines per user.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/similarity.h"
#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "vaxo_server_plugins/github/fake_user_statistics.h"
#include "vaxo_server_plugins/github/gql/common.h"
#include "vaxo_server_plugins/github/gql/contributions.h"
#include "vaxo_server_plugins/github/helper/user_resolution.h"
#include "vaxo_server_plugins/github/helper/user_statistics.h"

namespace {

namespace gh = vaxo_test::github;
namespace gql = vaxo_server_plugins::github::gql;
namespace helper = vaxo_server_plugins::github::helper;
using vaxo_core::Json;

constexpr int kMembers = 100;
constexpr const char* kOrganization = "acme";
const gh::ContributionsPlan kPlan{.repositories = 5, .items = 10, .paged_every = 5, .failing_logins = {}};

void quiet_logs() {
  static const bool done = [] {
    setenv("VAXO_LOG_LEVEL", "warning", 0);
    vaxo_core::configure_logging(vaxo_core::ConfigService());
    return true;
  }();
  (void)done;
}

// The fake GitHub: the organisation, its 100 members and the GraphQL side by kPlan.
void serve(gh::FakeGithub& github) {
  github.server.on("GET", std::string("/orgs/") + kOrganization,
                   vaxo_test::FakeResponse::json({{"login", kOrganization}}));
  github.server.on("GET", std::string("/orgs/") + kOrganization + "/members",
                   gh::paged_list(github.server.base_url(), gh::numbered(kMembers, "member-")));
  gh::serve_contributions(github.server, kPlan);
}

helper::UserStatisticsMap statistics(gh::FakeGithub& github, vaxo_core::CacheService& cache) {
  return helper::get_user_statistics(github.auth, cache, "2025-01-01", "2025-01-31", {}, kOrganization, Json());
}

void per_user(benchmark::State& state, int users) {
  state.counters["per_user"] =
      benchmark::Counter(users, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StatisticsCold(benchmark::State& state) {
  quiet_logs();
  gh::FakeGithub github;
  serve(github);
  for (auto _ : state) {
    vaxo_core::InProcessCacheService cache;
    auto result = statistics(github, cache);
    if (result.size() != kMembers) state.SkipWithError("wrong number of users");
    benchmark::DoNotOptimize(result);
    github.server.clear_requests();
  }
  per_user(state, kMembers);
}
BENCHMARK(BM_StatisticsCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatisticsWarm(benchmark::State& state) {
  quiet_logs();
  gh::FakeGithub github;
  serve(github);
  vaxo_core::InProcessCacheService cache;
  statistics(github, cache);
  const std::size_t fetched = github.server.request_count();
  for (auto _ : state) {
    auto result = statistics(github, cache);
    benchmark::DoNotOptimize(result);
  }
  if (github.server.request_count() != fetched) state.SkipWithError("cached calls reached GitHub");
  per_user(state, kMembers);
}
BENCHMARK(BM_StatisticsWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedUserParseOnly(benchmark::State& state) {
  quiet_logs();
  gh::FakeGithub github;
  serve(github);
  vaxo_core::InProcessCacheService cache;
  statistics(github, cache);
  std::vector<std::string> keys;
  for (const auto kind : {gql::FragmentTypes::COMMIT, gql::FragmentTypes::ISSUE, gql::FragmentTypes::PULL_REQUEST,
                          gql::FragmentTypes::PULL_REQUEST_REVIEW}) {
    keys.push_back(vaxo_core::CacheService::build_key(
        "github", "contributions", "member-1", gql::to_datetime_string("2025-01-01"),
        gql::to_datetime_string("2025-01-31"), std::string("O_") + kOrganization, vaxo_model::enum_text(kind),
        vaxo_core::sha512_hex(github.auth.get_token())));
  }
  for (auto _ : state) {
    for (const auto& key : keys) {
      auto text = cache.get(key);
      if (!text) {
        state.SkipWithError("no cached entry");
        break;
      }
      auto parsed = vaxo_json::parse(*text);
      benchmark::DoNotOptimize(parsed);
    }
  }
  per_user(state, 1);
}
BENCHMARK(BM_CachedUserParseOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FakeContributionsAnswerOnly(benchmark::State& state) {
  gh::FakeGithub github;
  serve(github);
  const vaxo_http::Client client;
  const Json body = {{"query", gql::build_contributions_query({gql::FragmentTypes::COMMIT, gql::FragmentTypes::ISSUE,
                                                               gql::FragmentTypes::PULL_REQUEST,
                                                               gql::FragmentTypes::PULL_REQUEST_REVIEW})},
                     {"variables", {{"login", "member-1"}, {"first", 100}}}};
  const std::string url = github.server.url("/graphql");
  for (auto _ : state) {
    auto response = client.post(url, body);
    benchmark::DoNotOptimize(response.body.size());
    github.server.clear_requests();
  }
  per_user(state, 1);
}
BENCHMARK(BM_FakeContributionsAnswerOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();


// The similar-username scan (_find_similar_usernames) over an organisation of 5,000 members
// served by a fake GitHub on loopback, 100 a page (50 requests):
// - the scan as callers run it (every member page fetched, every login compared);
// - the same 50 GETs sent and received as plain HTTP (the fake's own answer time);
// - the member listing alone (pages read and parsed by the client, nothing compared);
// - the comparisons alone over the same 5,000 logins in memory (lower-casing and ratio).
// Counters: members per second. scan - listing is the scan's own cost (comparisons alone its
// lower bound); per member it should stay far below a member page's answer time.
namespace client = vaxo_server_plugins::github::client;

constexpr int kScanMembers = 5000;
constexpr int kScanPages = kScanMembers / 100;
const std::string kInput = "Mona Lisa Octocat";

// Logins of the kinds organisations hold: names, handles with digits and dashes, a few close to
// the input so the candidate list fills and re-sorts.
const std::vector<std::string>& logins() {
  static const auto all = [] {
    const char* stems[] = {"mona", "octo", "lisa-dev", "hubot", "Mona-Lisa", "octocat-bot", "jdoe", "builder"};
    std::vector<std::string> out;
    for (int n = 0; n < kScanMembers; ++n) out.push_back(std::string(stems[n % 8]) + "-" + std::to_string(n * 7919 % 10007));
    return out;
  }();
  return all;
}

nlohmann::ordered_json member_list() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& login : logins()) {
    list.push_back({{"login", login}, {"id", list.size() + 1}, {"type", "User"}, {"site_admin", false}});
  }
  return list;
}

void BM_FindSimilarUsernames(benchmark::State& state) {
  gh::FakeGithub github;
  github.server.on("GET", "/orgs/acme/members", gh::paged_list(github.server.base_url(), member_list()));
  const client::GithubRestClient rest("gh-token");
  const client::GithubOrganization org{nlohmann::ordered_json{{"login", "acme"}}, "acme"};
  for (auto _ : state) {
    auto best = helper::_find_similar_usernames(rest, org, kInput);
    if (best.size() != static_cast<std::size_t>(helper::MAX_MATCHES)) state.SkipWithError("too few candidates");
    benchmark::DoNotOptimize(best);
    github.server.clear_requests();
  }
  state.SetItemsProcessed(state.iterations() * kScanMembers);
}
BENCHMARK(BM_FindSimilarUsernames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 50 exchanges as plain GETs whose answers are only received.
void BM_FakeMemberPagesOnly(benchmark::State& state) {
  gh::FakeGithub github;
  github.server.on("GET", "/orgs/acme/members", gh::paged_list(github.server.base_url(), member_list()));
  const vaxo_http::Client http;
  std::vector<std::string> urls;
  for (int page = 1; page <= kScanPages; ++page) {
    urls.push_back(github.server.url("/orgs/acme/members") + "?per_page=100&page=" + std::to_string(page));
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& url : urls) bytes += http.get(url).body.size();
    benchmark::DoNotOptimize(bytes);
    github.server.clear_requests();
  }
  state.SetItemsProcessed(state.iterations() * kScanMembers);
}
BENCHMARK(BM_FakeMemberPagesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The member listing alone: the same pages read and parsed by the client, nothing compared.
void BM_MemberListingOnly(benchmark::State& state) {
  gh::FakeGithub github;
  github.server.on("GET", "/orgs/acme/members", gh::paged_list(github.server.base_url(), member_list()));
  const client::GithubRestClient rest("gh-token");
  const client::GithubOrganization org{nlohmann::ordered_json{{"login", "acme"}}, "acme"};
  for (auto _ : state) {
    std::size_t members = 0;
    rest.for_each_organization_member(org, [&](const nlohmann::ordered_json&) { ++members; });
    benchmark::DoNotOptimize(members);
    github.server.clear_requests();
  }
  state.SetItemsProcessed(state.iterations() * kScanMembers);
}
BENCHMARK(BM_MemberListingOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lower-casing every login and its ratio against the input, without any request.
void BM_ComparisonsOnly(benchmark::State& state) {
  const std::u32string input = vaxo_core::lowered_code_points(kInput);
  for (auto _ : state) {
    double sum = 0;
    for (const auto& login : logins()) sum += vaxo_core::sequence_ratio(input, vaxo_core::lowered_code_points(login));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kScanMembers);
}
BENCHMARK(BM_ComparisonsOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
