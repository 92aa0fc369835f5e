// The pull-request search over 50 repositories of 300 pull requests each (3 pages of 100
// realistic pull-request objects a repository, served by a fake GitHub on loopback), with one
// in-process worker of 8 threads on Redis (VAXO_TEST_REDIS_URL; skipped without it):
// - FakePullRequestPageOnly: one page GET, sent and received as plain HTTP: the fake's answer time;
//   FakePullRequestPageAndParse: the same page also parsed, what any reader of it pays;
// - FetchJobCold: one repository's fetch job in this thread, its entry cleared first;
// - SearchCold: search_pull_requests waiting, every list cleared first: 50 fetch jobs (150 pages
//   and 50 repository GETs) and the merge through the worker; expected near
//   150 x the page time (received and parsed) / 8, plus the merge;
// - SearchWarm: the same search with every list cached: the merge runs in the request;
// - ChordWarm: the fetch jobs and the merge queued anyway, every fetch a cache hit;
// - MergeOnly: process_repo_pull_requests over the 15,000 cacheable records, beside
//   ParseRecordsOnly, one JSON parse of the same records' text (the least the merge's input
//   costs when it arrives from the queue).
// Logs below warning are turned off (VAXO_LOG_LEVEL=warning unless set) to keep the output
// readable: the merge's progress lines and the search's repository lines.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/redis_keys.h"
#include "support/services.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_pull_requests.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/helper/pull_requests.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_records.h"
#include "vaxo_tasks/worker.h"

namespace {

namespace gh = vaxo_test::github;
namespace github = vaxo_server_plugins::github;
using vaxo_core::Json;

constexpr int kRepositories = 50;
constexpr int kPages = 3;
constexpr int kPerPage = 100;
constexpr int kPullRequests = kRepositories * kPages * kPerPage;

std::vector<std::string> repositories() {
  std::vector<std::string> out;
  for (int i = 0; i < kRepositories; ++i) out.push_back("octo/repo-" + std::to_string(i));
  return out;
}

// GitHub, the Redis cache and queue, and an 8-thread worker, made once for the whole run.
struct Environment {
  explicit Environment(const std::string& redis_url) : url(redis_url) {
    for (const auto& repository : repositories()) {
      gh::serve_pull_request_pages(github.server, repository, kPages, kPerPage, gh::realistic_rest_pull_request);
    }
    prefix = "prs-bench:" + vaxo_tasks::new_task_id();
    vaxo_tasks::TaskQueueOptions options;
    options.redis_url = url;
    options.prefix = prefix;
    options.wait_seconds = 600;
    options.result_ttl_seconds = 600;
    cache = std::make_shared<vaxo_core::RedisCacheService>(url, prefix + ":cache:");
    app = std::make_shared<vaxo_tasks::TaskApp>(options, cache, std::make_shared<vaxo_core::ConfigService>(), registry);
    app->encryption_manager = std::make_shared<vaxo_core::EncryptionManager>(
        vaxo_core::EncryptionManager::from_key(vaxo_core::random_bytes(32)));
    github::tasks::register_search_pull_requests_tasks(registry);
    vaxo_tasks::set_current_app(app);
    worker = std::make_unique<vaxo_tasks::Worker>(*app, vaxo_tasks::WorkerOptions{.concurrency = 8});
    worker->start();
    while (app->ping(0.2).empty()) {
    }
  }
  ~Environment() {
    worker.reset();
    vaxo_tasks::set_current_app(nullptr);
    vaxo_test::delete_redis_keys(url, prefix);
  }

  void clear_lists() {
    const std::string digest = vaxo_core::sha512_hex("gh-token");
    for (const auto& repository : repositories()) {
      cache->delete_(github::tasks::create_search_pull_request_key(digest, repository, parameters()));
    }
  }
  static Json parameters() { return {{"direction", "desc"}}; }

  std::string url, prefix;
  gh::FakeGithub github;
  vaxo_tasks::TaskRegistry registry;
  std::shared_ptr<vaxo_core::CacheService> cache;
  std::shared_ptr<vaxo_tasks::TaskApp> app;
  std::unique_ptr<vaxo_tasks::Worker> worker;
};

void quiet_logs() {
  static const bool done = [] {
    setenv("VAXO_LOG_LEVEL", "warning", 0);
    vaxo_core::configure_logging(vaxo_core::ConfigService());
    return true;
  }();
  (void)done;
}

Environment* environment(benchmark::State& state) {
  quiet_logs();
  static const auto url = vaxo_test::redis_url();
  if (!url) {
    state.SkipWithError("no Redis: set VAXO_TEST_REDIS_URL");
    return nullptr;
  }
  static Environment env(*url);
  return &env;
}

const github::helper::SearchPullRequestsOptions kSearch{.repositories = repositories(), .waiting = true};

void check(benchmark::State& state, const std::optional<std::pair<Json, Json>>& found) {
  if (!found || found->second["total"] != kPullRequests) state.SkipWithError("the search did not find every pull request");
}

void BM_FakePullRequestPageOnly(benchmark::State& state) {
  auto* env = environment(state);
  if (env == nullptr) return;
  const vaxo_http::Client client;
  const std::string url = env->github.server.url("/repos/octo/repo-0/pulls") + "?direction=desc&per_page=100&page=2";
  for (auto _ : state) {
    auto response = client.get(url);
    benchmark::DoNotOptimize(response.body.size());
  }
  env->github.server.clear_requests();
}
BENCHMARK(BM_FakePullRequestPageOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same page received and parsed: the least any reader of GitHub's listing pays per page.
void BM_FakePullRequestPageAndParse(benchmark::State& state) {
  auto* env = environment(state);
  if (env == nullptr) return;
  const vaxo_http::Client client;
  const std::string url = env->github.server.url("/repos/octo/repo-0/pulls") + "?direction=desc&per_page=100&page=2";
  for (auto _ : state) {
    const Json page = vaxo_json::parse(client.get(url).body);
    benchmark::DoNotOptimize(page.size());
  }
  state.counters["page_bytes"] = static_cast<double>(client.get(url).body.size());
  env->github.server.clear_requests();
}
BENCHMARK(BM_FakePullRequestPageAndParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// One fetch job run in this thread on a cleared entry: 1 repository GET and 3 pages, the records
// built and stored. Cold / (50 x this / 8) is the queue's share.
void BM_FetchJobCold(benchmark::State& state) {
  auto* env = environment(state);
  if (env == nullptr) return;
  const std::string digest = vaxo_core::sha512_hex("gh-token");
  const std::string auth_key = vaxo_core::CacheService::build_key("github::pull_requests", "search_pr_auth", digest);
  vaxo_server_plugins::github::helper::store_job_credential(*env->app, *env->cache, auth_key,
                                                            vaxo_server_plugins::common::serialize_cache_data("gh-token"),
                                                            600);
  const github::tasks::FetchRepoPullRequestsDataArgs args{auth_key, digest, "octo/repo-0", Environment::parameters()};
  for (auto _ : state) {
    state.PauseTiming();
    env->clear_lists();
    state.ResumeTiming();
    const Json result = github::tasks::fetch_repo_pull_requests_data(*env->app, args);
    if (result[1].size() != kPages * kPerPage) state.SkipWithError("the fetch did not read every pull request");
  }
  env->github.server.clear_requests();
}
BENCHMARK(BM_FetchJobCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchCold(benchmark::State& state) {
  auto* env = environment(state);
  if (env == nullptr) return;
  for (auto _ : state) {
    state.PauseTiming();
    env->clear_lists();
    env->github.server.clear_requests();
    state.ResumeTiming();
    check(state, github::helper::search_pull_requests(env->github.auth, *env->cache, kSearch));
  }
  state.SetItemsProcessed(state.iterations() * kPullRequests);
}
BENCHMARK(BM_SearchCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SearchWarm(benchmark::State& state) {
  auto* env = environment(state);
  if (env == nullptr) return;
  check(state, github::helper::search_pull_requests(env->github.auth, *env->cache, kSearch));
  for (auto _ : state) check(state, github::helper::search_pull_requests(env->github.auth, *env->cache, kSearch));
  state.SetItemsProcessed(state.iterations() * kPullRequests);
}
BENCHMARK(BM_SearchWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChordWarm(benchmark::State& state) {
  auto* env = environment(state);
  if (env == nullptr) return;
  check(state, github::helper::search_pull_requests(env->github.auth, *env->cache, kSearch));
  const std::string digest = vaxo_core::sha512_hex("gh-token");
  const std::string auth_key = vaxo_core::CacheService::build_key("github::pull_requests", "search_pr_auth", digest);
  vaxo_server_plugins::github::helper::store_job_credential(*env->app, *env->cache, auth_key,
                                                            vaxo_server_plugins::common::serialize_cache_data("gh-token"),
                                                            600);
  std::vector<vaxo_tasks::Signature> group;
  for (const auto& repository : repositories()) {
    group.push_back(github::tasks::fetch_repo_pull_requests_data_signature(
        {auth_key, digest, repository, Environment::parameters(), false}));
  }
  const auto merge = github::tasks::process_repo_pull_requests_signature(
      {github::tasks::PullRequestFields::NUMBER, github::tasks::PullRequestFields::TITLE,
       github::tasks::PullRequestFields::URL},
      Environment::parameters(), false, std::nullopt);
  for (auto _ : state) {
    const Json answer = env->app->wait(env->app->chord(group, merge));
    if (answer["meta"]["total"] != kPullRequests) state.SkipWithError("the chord did not find every pull request");
  }
  state.SetItemsProcessed(state.iterations() * kPullRequests);
}
BENCHMARK(BM_ChordWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fetch results of the whole search, as the merge receives them.
const Json& fetch_results() {
  static const Json results = [] {
    Json all = Json::array();
    for (const auto& repository : repositories()) {
      Json records = Json::array();
      for (int n = 1; n <= kPages * kPerPage; ++n) {
        records.push_back(github::tasks::search_pull_requests_task::_extract_cacheable_pr_fields(
            gh::realistic_rest_pull_request(repository, n), repository));
      }
      all.push_back(Json::array({repository, std::move(records), Json::object(), nullptr}));
    }
    return all;
  }();
  return results;
}

void BM_MergeOnly(benchmark::State& state) {
  quiet_logs();
  const Json& results = fetch_results();
  const std::vector<github::tasks::PullRequestFields> fields{
      github::tasks::PullRequestFields::NUMBER, github::tasks::PullRequestFields::TITLE,
      github::tasks::PullRequestFields::AUTHOR, github::tasks::PullRequestFields::URL};
  for (auto _ : state) {
    auto [answer, urls] = github::tasks::process_repo_pull_requests(results, fields, Environment::parameters(), false);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * kPullRequests);
}
BENCHMARK(BM_MergeOnly)->Unit(benchmark::kMillisecond);

void BM_ParseRecordsOnly(benchmark::State& state) {
  const std::string text = fetch_results().dump();
  for (auto _ : state) {
    Json parsed = vaxo_json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kPullRequests);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseRecordsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
