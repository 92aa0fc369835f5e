// The similar-username scan (_find_similar_usernames) over an organisation of 5,000 members
// served by a fake GitHub on loopback, 100 a page (50 requests):
// - the scan as callers run it (every member page fetched, every login compared);
// - the same 50 GETs sent and received as plain HTTP (the fake's own answer time);
// - the member listing alone (pages read and parsed by the client, nothing compared);
// - the comparisons alone over the same 5,000 logins in memory (lower-casing and ratio).
// Counters: members per second. scan - listing is the scan's own cost (comparisons alone its
// lower bound); per member it should stay far below a member page's answer time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vaxo_core/similarity.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "vaxo_server_plugins/github/helper/user_resolution.h"

namespace {

namespace gh = vaxo_test::github;
namespace client = vaxo_server_plugins::github::client;
namespace helper = vaxo_server_plugins::github::helper;

constexpr int kMembers = 5000;
constexpr int kPages = kMembers / 100;
const std::string kInput = "Mona Lisa Octocat";

// Logins of the kinds organisations hold: names, handles with digits and dashes, a few close to
// the input so the candidate list fills and re-sorts.
const std::vector<std::string>& logins() {
  static const auto all = [] {
    const char* stems[] = {"mona", "octo", "lisa-dev", "hubot", "Mona-Lisa", "octocat-bot", "jdoe", "builder"};
    std::vector<std::string> out;
    for (int n = 0; n < kMembers; ++n) out.push_back(std::string(stems[n % 8]) + "-" + std::to_string(n * 7919 % 10007));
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
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_FindSimilarUsernames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 50 exchanges as plain GETs whose answers are only received.
void BM_FakeMemberPagesOnly(benchmark::State& state) {
  gh::FakeGithub github;
  github.server.on("GET", "/orgs/acme/members", gh::paged_list(github.server.base_url(), member_list()));
  const vaxo_http::Client http;
  std::vector<std::string> urls;
  for (int page = 1; page <= kPages; ++page) {
    urls.push_back(github.server.url("/orgs/acme/members") + "?per_page=100&page=" + std::to_string(page));
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& url : urls) bytes += http.get(url).body.size();
    benchmark::DoNotOptimize(bytes);
    github.server.clear_requests();
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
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
  state.SetItemsProcessed(state.iterations() * kMembers);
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
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_ComparisonsOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
