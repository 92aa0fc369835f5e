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
// The issue search over the same 50 repositories of 1,000 issues each (10 pages of 100 realistic
// issues a repository), every core field asked for (about 35 MB of answer):
// - IssueSearchColdInRequest / IssueSearchWarmInRequest: no worker, every job in the request,
//   every list cleared first or every list cached;
// - IssueSearchColdWorker: the fetch jobs and the merge through the worker, lists cleared; the
//   request receives the merge's text and hands it on unread, as the route does;
// - IssueChordWarmWorker: the jobs queued anyway, every fetch a cache hit: the queue's share.
// Counters: answer_mb (the answer's JSON text), peak_rss_mb (the process's high-water mark of the
// iteration, reset before it through /proc/self/clear_refs), peak_above_idle_mb (that mark less
// the resident set just before the iteration, with jemalloc's free pages handed back first) and
// kept_rss_mb (resident after the answer is dropped).
// Logs below warning are turned off (VAXO_LOG_LEVEL=warning unless set) to keep the output
// readable: the merge's progress lines and the search's repository lines.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <jemalloc/jemalloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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
#include "vaxo_server_plugins/github/helper/issue_search.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/helper/pull_requests.h"
#include "vaxo_server_plugins/github/tasks/search_issues_task.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_records.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"
#include "vaxo_tasks/worker.h"

#define MALLCTL_TEXT(value) #value
#define MALLCTL_EXPAND(value) MALLCTL_TEXT(value)
#define MALLCTL_ARENAS_ALL_TEXT MALLCTL_EXPAND(MALLCTL_ARENAS_ALL)

namespace {

namespace gh = vaxo_test::github;
namespace github = vaxo_server_plugins::github;
using vaxo_core::Json;

constexpr int kRepositories = 50;
constexpr int kPages = 3;
constexpr int kPerPage = 100;
constexpr int kPullRequests = kRepositories * kPages * kPerPage;
constexpr int kIssuePages = 10;
constexpr int kIssues = kRepositories * kIssuePages * kPerPage;

// An issue as GET /repos/{owner}/{repo}/issues lists it, with GitHub's members and a body of a
// few sentences; issue n was created n minutes after 2024-01-01.
Json realistic_rest_issue(const std::string& repository, int number) {
  const std::string api = "https://api.github.com/repos/" + repository + "/issues/" + std::to_string(number);
  const auto user = [](const std::string& login) {
    const std::string base = "https://api.github.com/users/" + login;
    return Json{{"login", login}, {"id", 583231}, {"node_id", "MDQ6VXNlcjU4MzIzMQ=="},
                {"avatar_url", "https://avatars.githubusercontent.com/u/583231?v=4"}, {"gravatar_id", ""},
                {"url", base}, {"html_url", "https://github.com/" + login}, {"followers_url", base + "/followers"},
                {"following_url", base + "/following{/other_user}"}, {"repos_url", base + "/repos"},
                {"type", "User"}, {"site_admin", false}};
  };
  const auto label = [](const char* name, const char* color) {
    return Json{{"id", 208045946}, {"node_id", "MDU6TGFiZWwyMDgwNDU5NDY="}, {"url", "https://api.github.com/labels"},
                {"name", name}, {"color", color}, {"default", false}, {"description", "A label"}};
  };
  const int minutes = number;
  char created[32];
  std::snprintf(created, sizeof created, "2024-01-%02dT%02d:%02d:00Z", 1 + minutes / 1440, minutes / 60 % 24,
                minutes % 60);
  std::string body = "Steps to reproduce: open the service's settings page, change the time zone and save. ";
  body += "Expected the new zone to apply at once; the page keeps the old one until the next sign-in. ";
  body += "Seen on build " + std::to_string(1000 + number) + " in Firefox and Chrome; logs attached below.";
  return Json{{"url", api},
              {"repository_url", "https://api.github.com/repos/" + repository},
              {"labels_url", api + "/labels{/name}"},
              {"comments_url", api + "/comments"},
              {"events_url", api + "/events"},
              {"html_url", "https://github.com/" + repository + "/issues/" + std::to_string(number)},
              {"id", 100000 + number},
              {"node_id", "I_kwDOABCD" + std::to_string(number)},
              {"number", number},
              {"title", "Settings page keeps the old time zone (" + std::to_string(number) + ")"},
              {"user", user("hubot")},
              {"labels", Json::array({label("bug", "f29513"), label("settings", "0e8a16")})},
              {"state", number % 3 == 0 ? "closed" : "open"},
              {"locked", false},
              {"assignee", user("octocat")},
              {"assignees", Json::array({user("octocat")})},
              {"milestone", {{"id", 1002604}, {"number", 1}, {"title", "v1.0"}, {"state", "open"}}},
              {"comments", number % 7},
              {"created_at", created},
              {"updated_at", created},
              {"closed_at", nullptr},
              {"author_association", "MEMBER"},
              {"active_lock_reason", nullptr},
              {"body", std::move(body)},
              {"reactions", {{"url", api + "/reactions"}, {"total_count", 0}, {"+1", 0}, {"-1", 0}}},
              {"timeline_url", api + "/timeline"},
              {"state_reason", nullptr}};
}

// Serves the repository's issues `pages` pages of `per_page`, by the "page" query value, with
// GitHub's "next" and "last" links; the answers are written once.
void serve_issue_pages(vaxo_test::FakeServer& server, const std::string& repository, int pages, int per_page) {
  auto answers = std::make_shared<std::vector<vaxo_test::FakeResponse>>();
  const std::string base = server.url("/repos/" + repository + "/issues");
  for (int page = 1; page <= pages; ++page) {
    Json list = Json::array();
    for (int n = (page - 1) * per_page + 1; n <= page * per_page; ++n) list.push_back(realistic_rest_issue(repository, n));
    auto answer = vaxo_test::FakeResponse::text(list.dump(), 200, "application/json");
    if (page < pages) answer.with_header("Link", gh::link_header(base, {{"next", page + 1}, {"last", pages}}));
    answers->push_back(std::move(answer));
  }
  server.on("GET", "/repos/" + repository + "/issues", [answers](const vaxo_test::RecordedRequest& request) {
    const auto page = request.query.count("page") ? std::stoi(request.query.at("page")) : 1;
    if (page < 1 || page > static_cast<int>(answers->size())) return vaxo_test::FakeResponse::json(Json::array());
    return (*answers)[page - 1];
  });
}

// The process's resident set and its high-water mark, in MB.
double status_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Hands every page jemalloc holds free back to the system, so that the resident set measured
// next is what the process really keeps (its background purge would do it within seconds).
void purge_free_pages() {
  mallctl("arena." MALLCTL_ARENAS_ALL_TEXT ".purge", nullptr, nullptr, nullptr, 0);
}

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
      serve_issue_pages(github.server, repository, kIssuePages, kPerPage);
    }
    // The issue search asks for the Project details too: no issue is on a project.
    github.server.on("POST", "/graphql",
                     vaxo_test::FakeResponse::json(
                         {{"data", {{"repository", {{"issues", {{"nodes", Json::array()},
                                                               {"pageInfo", {{"hasNextPage", false},
                                                                             {"endCursor", nullptr}}}}}}}}}}));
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
    github::tasks::register_search_issues_tasks(registry);
    // The same jobs without a queue: what `vaxo serve` does when no worker answers.
    inline_app = std::make_shared<vaxo_tasks::TaskApp>(vaxo_tasks::TaskQueueOptions{}, cache,
                                                       std::make_shared<vaxo_core::ConfigService>(), registry);
    inline_app->encryption_manager = app->encryption_manager;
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

  void clear_issue_lists(const Json& parameters) {
    const std::string digest = vaxo_core::sha512_hex("gh-token");
    for (const auto& repository : repositories()) {
      cache->delete_(github::tasks::create_search_issue_key(digest, repository, parameters));
    }
  }

  std::string url, prefix;
  gh::FakeGithub github;
  vaxo_tasks::TaskRegistry registry;
  std::shared_ptr<vaxo_core::CacheService> cache;
  std::shared_ptr<vaxo_tasks::TaskApp> app;
  std::shared_ptr<vaxo_tasks::TaskApp> inline_app;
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

// ---- the issue search

const github::helper::SearchIssuesOptions kIssueSearch{.repositories = repositories(), .waiting = true};

// The parameters the jobs get for kIssueSearch (the cache keys' part).
Json issue_parameters() { return {{"sort", "updated"}, {"direction", "desc"}}; }

// Runs the search once per iteration on `app`, the lists cleared first when `cold`.
void run_issue_search(benchmark::State& state, Environment& env, vaxo_tasks::TaskApp* app, bool cold) {
  vaxo_tasks::set_current_app(app == env.app.get() ? env.app : env.inline_app);
  double peak = 0;
  double kept = 0;
  double answer_mb = 0;
  double above_idle = 0;
  if (!cold) github::helper::search_issues(env.github.auth, *env.cache, kIssueSearch);
  for (auto _ : state) {
    state.PauseTiming();
    if (cold) env.clear_issue_lists(issue_parameters());
    env.github.server.clear_requests();
    purge_free_pages();
    const double idle = status_mb("VmRSS");
    reset_peak_rss();
    state.ResumeTiming();
    {
      // What the route receives: the merge's value in the request, a worker's text unread.
      auto found = github::helper::search_issues_answer(env.github.auth, *env.cache, kIssueSearch);
      const std::string total = "\"total\":" + std::to_string(kIssues) + ",";
      if (!found || (found->text ? found->text->find(total) == std::string::npos
                                 : found->value["meta"]["total"] != kIssues)) {
        state.SkipWithError("the search did not find every issue");
        break;
      }
      state.PauseTiming();
      // The high-water mark is read before the bench writes the answer's text to measure it.
      peak = std::max(peak, status_mb("VmHWM"));
      above_idle = std::max(above_idle, status_mb("VmHWM") - idle);
      if (answer_mb == 0) answer_mb = (found->text ? found->text->size() : found->value.dump().size()) / 1e6;
      state.ResumeTiming();
    }
    state.PauseTiming();
    kept = status_mb("VmRSS");
    state.ResumeTiming();
  }
  vaxo_tasks::set_current_app(env.app);
  state.counters["answer_mb"] = answer_mb;
  state.counters["peak_rss_mb"] = peak;
  state.counters["peak_above_idle_mb"] = above_idle;
  state.counters["kept_rss_mb"] = kept;
  state.SetItemsProcessed(state.iterations() * kIssues);
}

void BM_IssueSearchColdInRequest(benchmark::State& state) {
  if (auto* env = environment(state)) run_issue_search(state, *env, env->inline_app.get(), true);
}
BENCHMARK(BM_IssueSearchColdInRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_IssueSearchWarmInRequest(benchmark::State& state) {
  if (auto* env = environment(state)) run_issue_search(state, *env, env->inline_app.get(), false);
}
BENCHMARK(BM_IssueSearchWarmInRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_IssueSearchColdWorker(benchmark::State& state) {
  if (auto* env = environment(state)) run_issue_search(state, *env, env->app.get(), true);
}
BENCHMARK(BM_IssueSearchColdWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Every list cached, the fetch jobs and the merge queued anyway: the queue's share of the worker
// path (the request's own merge is IssueSearchWarmInRequest).
void BM_IssueChordWarmWorker(benchmark::State& state) {
  auto* env = environment(state);
  if (env == nullptr) return;
  vaxo_tasks::set_current_app(env->app);
  github::helper::search_issues(env->github.auth, *env->cache, kIssueSearch);
  const std::string digest = vaxo_core::sha512_hex("gh-token");
  const std::string auth_key = vaxo_core::CacheService::build_key("github::issues", "search_issue_auth", digest);
  vaxo_server_plugins::github::helper::store_job_credential(*env->app, *env->cache, auth_key,
                                                            vaxo_server_plugins::common::serialize_cache_data("gh-token"),
                                                            600);
  std::vector<vaxo_tasks::Signature> group;
  for (const auto& repository : repositories()) {
    group.push_back(
        github::tasks::fetch_repo_issues_data_signature(auth_key, digest, repository, issue_parameters(), false));
  }
  const auto merge = github::tasks::process_repo_issues_signature(
      github::helper::_resolve_search_issues_fields(std::nullopt), issue_parameters(), false, std::nullopt);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak_rss();
    state.ResumeTiming();
    const Json answer = env->app->wait(env->app->chord(group, merge));
    if (answer["meta"]["total"] != kIssues) state.SkipWithError("the chord did not find every issue");
    state.PauseTiming();
    peak = std::max(peak, status_mb("VmHWM"));
    state.ResumeTiming();
  }
  state.counters["peak_rss_mb"] = peak;
  state.SetItemsProcessed(state.iterations() * kIssues);
}
BENCHMARK(BM_IssueChordWarmWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
