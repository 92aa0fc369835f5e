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
// issues a repository, every issue on a Project: 10 GraphQL pages of Project details a
// repository), every core field asked for, the Project details among them:
// - IssueSearchColdInRequest / IssueSearchWarmInRequest: no worker, every job in the request,
//   every list cleared first or every list cached;
// - IssueSearchColdWorker: the fetch jobs and the merge on a worker of 8 threads in a process of
//   its own (this program started again, as `vaxo worker` beside `vaxo serve`), lists cleared;
//   the request receives the merge's text and hands it on unread, as the route does;
// - IssueFetchJobCold: one repository's fetch job in this thread, its lists cleared: the peak of
//   one running fetch (its pages in flight);
// - IssueChordWarmWorker: the jobs queued anyway, every fetch a cache hit: the queue's share;
// - SmallIssueSearchColdInRequest / SmallIssueSearchColdWorker: the cold roads over 50 other
//   repositories of 1,000 small issues each (a title, an author, dates; no body, labels or
//   assignees), their Project details still asked for: what is held per issue apart from its size.
// Counters: answer_mb (the answer's JSON text), peak_rss_mb (the process's high-water mark of the
// iteration, reset before it through /proc/self/clear_refs), peak_above_idle_mb (that mark less
// the resident set just before the iteration, with jemalloc's free pages handed back first),
// peak_per_answer (that over answer_mb) and kept_rss_mb (resident after the answer is dropped);
// on the worker road peak_above_idle_mb is the request's process and worker_peak_above_idle_mb
// (worker_peak_per_answer) the worker process's, which runs the merge.
// Logs below warning are turned off (VAXO_LOG_LEVEL=warning unless set) to keep the output
// readable: the merge's progress lines and the search's repository lines.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <jemalloc/jemalloc.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A small issue as the listing gives it: the members the search reads, short, most of them empty.
Json small_rest_issue(const std::string& repository, int number) {
  const int minutes = number;
  char created[32];
  std::snprintf(created, sizeof created, "2024-01-%02dT%02d:%02d:00Z", 1 + minutes / 1440, minutes / 60 % 24,
                minutes % 60);
  return Json{{"html_url", "https://github.com/" + repository + "/issues/" + std::to_string(number)},
              {"id", 100000 + number},
              {"number", number},
              {"title", "Issue " + std::to_string(number)},
              {"user", {{"login", "hubot"}}},
              {"labels", Json::array()},
              {"state", "open"},
              {"assignee", nullptr},
              {"assignees", Json::array()},
              {"milestone", nullptr},
              {"comments", 0},
              {"created_at", created},
              {"updated_at", created},
              {"body", nullptr}};
}

// Serves the repository's issues `pages` pages of `per_page`, by the "page" query value, with
// GitHub's "next" and "last" links; the answers are written once.
void serve_issue_pages(vaxo_test::FakeServer& server, const std::string& repository, int pages, int per_page,
                       Json (*issue)(const std::string&, int) = realistic_rest_issue) {
  auto answers = std::make_shared<std::vector<vaxo_test::FakeResponse>>();
  const std::string base = server.url("/repos/" + repository + "/issues");
  for (int page = 1; page <= pages; ++page) {
    Json list = Json::array();
    for (int n = (page - 1) * per_page + 1; n <= page * per_page; ++n) list.push_back(issue(repository, n));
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

// The repositories of small issues.
std::vector<std::string> small_repositories() {
  std::vector<std::string> out;
  for (int i = 0; i < kRepositories; ++i) out.push_back("octo/small-" + std::to_string(i));
  return out;
}

// The settings a worker process of the issue search gets from the bench (environment).
constexpr const char* kWorkerGithubVariable = "VAXO_BENCH_WORKER_GITHUB";
constexpr const char* kWorkerPrefixVariable = "VAXO_BENCH_WORKER_PREFIX";
constexpr const char* kWorkerCachePrefixVariable = "VAXO_BENCH_WORKER_CACHE_PREFIX";
constexpr const char* kWorkerKeyVariable = "VAXO_BENCH_WORKER_KEY";
constexpr const char* kWorkerArgument = "--issue-worker";

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string bytes_of(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A worker of 8 threads in a process of its own (this program started again with
// kWorkerArgument), as `vaxo worker` runs beside `vaxo serve`: the issue search's worker road
// measures the peak of the process that runs the merge apart from the request's. Commands on
// its standard input, one a line: "reset" hands the free pages back, resets the high-water mark
// and answers the resident MB; "peak" answers the high-water mark in MB. The process ends when
// its input closes.
class IssueWorkerProcess {
 public:
  IssueWorkerProcess(const std::string& github_url, const std::string& prefix, const std::string& cache_prefix,
                     const std::string& key) {
    setenv(kWorkerGithubVariable, github_url.c_str(), 1);
    setenv(kWorkerPrefixVariable, prefix.c_str(), 1);
    setenv(kWorkerCachePrefixVariable, cache_prefix.c_str(), 1);
    setenv(kWorkerKeyVariable, hex_of(key).c_str(), 1);
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char program[] = "/proc/self/exe";
    char argument[] = "--issue-worker";
    char* argv[] = {program, argument, nullptr};
    const int spawned = posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(to_child[1]);
      close(from_child[0]);
      return;
    }
    input_ = fdopen(to_child[1], "w");
    output_ = fdopen(from_child[0], "r");
    ready_ = ask("ready") > 0;
  }
  ~IssueWorkerProcess() {
    if (input_) std::fclose(input_);
    if (output_) std::fclose(output_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  IssueWorkerProcess(const IssueWorkerProcess&) = delete;
  IssueWorkerProcess& operator=(const IssueWorkerProcess&) = delete;

  bool ready() const { return ready_; }
  double reset_peak() { return ask("reset"); }
  double peak() { return ask("peak"); }

 private:
  double ask(const char* command) {
    if (!input_ || !output_) return 0;
    std::fprintf(input_, "%s\n", command);
    std::fflush(input_);
    char line[64];
    if (!std::fgets(line, sizeof line, output_)) return 0;
    return std::atof(line);
  }
  pid_t pid_ = -1;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
  bool ready_ = false;
};

// GitHub, the Redis cache and queue, and an 8-thread worker, made once for the whole run.
struct Environment {
  explicit Environment(const std::string& redis_url) : url(redis_url) {
    for (const auto& repository : repositories()) {
      gh::serve_pull_request_pages(github.server, repository, kPages, kPerPage, gh::realistic_rest_pull_request);
      serve_issue_pages(github.server, repository, kIssuePages, kPerPage);
    }
    for (const auto& repository : small_repositories()) {
      const auto slash = repository.find('/');
      github.server.on("GET", "/repos/" + repository,
                       vaxo_test::FakeResponse::json(gh::rest_repository(repository.substr(0, slash), repository.substr(slash + 1))));
      serve_issue_pages(github.server, repository, kIssuePages, kPerPage, small_rest_issue);
    }
    // The Project details: every issue is on a Project (the pull-request search asks for none).
    const auto issue_details = gh::project_details_pages("issues", kIssuePages * kPerPage);
    github.server.on("POST", "/graphql", [issue_details](const vaxo_test::RecordedRequest& request) {
      if (gh::operation_name(request) == "IssueProjectDetails") return issue_details(request);
      return vaxo_test::FakeResponse::json(
          {{"data", {{"repository", {{"pullRequests", {{"nodes", Json::array()},
                                                       {"pageInfo", {{"hasNextPage", false},
                                                                     {"endCursor", nullptr}}}}}}}}}});
    });
    prefix = "prs-bench:" + vaxo_tasks::new_task_id();
    vaxo_tasks::TaskQueueOptions options;
    options.redis_url = url;
    options.prefix = prefix;
    options.wait_seconds = 600;
    options.result_ttl_seconds = 600;
    cache = std::make_shared<vaxo_core::RedisCacheService>(url, prefix + ":cache:");
    app = std::make_shared<vaxo_tasks::TaskApp>(options, cache, std::make_shared<vaxo_core::ConfigService>(), registry);
    key = vaxo_core::random_bytes(32);
    app->encryption_manager =
        std::make_shared<vaxo_core::EncryptionManager>(vaxo_core::EncryptionManager::from_key(key));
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
    // The issue search's worker road: a queue of its own, served by the worker process.
    vaxo_tasks::TaskQueueOptions worker_options = options;
    worker_options.prefix = prefix + ":issue-worker";
    issue_worker_app = std::make_shared<vaxo_tasks::TaskApp>(worker_options, cache,
                                                             std::make_shared<vaxo_core::ConfigService>(), registry);
    issue_worker_app->encryption_manager = std::make_shared<vaxo_core::EncryptionManager>(
        vaxo_core::EncryptionManager::from_key(key));
  }
  ~Environment() {
    worker_process.reset();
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

  void clear_issue_lists(const Json& parameters, const std::vector<std::string>& names) {
    const std::string digest = vaxo_core::sha512_hex("gh-token");
    for (const auto& repository : names) {
      cache->delete_(github::tasks::create_search_issue_key(digest, repository, parameters));
    }
  }

  // The worker process of the issue search, started on first use; null when it did not start.
  IssueWorkerProcess* issue_worker() {
    if (!worker_process) {
      worker_process = std::make_unique<IssueWorkerProcess>(github.server.base_url(), prefix + ":issue-worker",
                                                            prefix + ":cache:", key);
      if (worker_process->ready()) {
        while (issue_worker_app->ping(0.2).empty()) {
        }
      }
    }
    return worker_process->ready() ? worker_process.get() : nullptr;
  }

  std::string url, prefix, key;
  gh::FakeGithub github;
  vaxo_tasks::TaskRegistry registry;
  std::shared_ptr<vaxo_core::CacheService> cache;
  std::shared_ptr<vaxo_tasks::TaskApp> app;
  std::shared_ptr<vaxo_tasks::TaskApp> inline_app;
  std::unique_ptr<vaxo_tasks::Worker> worker;
  std::shared_ptr<vaxo_tasks::TaskApp> issue_worker_app;
  std::unique_ptr<IssueWorkerProcess> worker_process;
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

// The job credential of "gh-token" stored as a search stores it, under the key of `family` and
// `name` for the token's digest; that key.
std::string stored_credential(vaxo_tasks::TaskApp& app, vaxo_core::CacheService& cache, const char* family,
                              const char* name) {
  const std::string key = vaxo_core::CacheService::build_key(family, name, vaxo_core::sha512_hex("gh-token"));
  vaxo_server_plugins::github::helper::store_job_credential(app, cache, key,
                                                            vaxo_server_plugins::common::serialize_cache_data("gh-token"), 600);
  return key;
}

// One fetch job run in this thread on a cleared entry: 1 repository GET and 3 pages, the records
// built and stored. Cold / (50 x this / 8) is the queue's share.
void BM_FetchJobCold(benchmark::State& state) {
  auto* env = environment(state);
  if (env == nullptr) return;
  const std::string digest = vaxo_core::sha512_hex("gh-token");
  const std::string auth_key = stored_credential(*env->app, *env->cache, "github::pull_requests", "search_pr_auth");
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
  const std::string auth_key = stored_credential(*env->app, *env->cache, "github::pull_requests", "search_pr_auth");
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
const github::helper::SearchIssuesOptions kSmallIssueSearch{.repositories = small_repositories(), .waiting = true};

// The parameters the jobs get for kIssueSearch (the cache keys' part).
Json issue_parameters() { return {{"sort", "updated"}, {"direction", "desc"}}; }

enum class IssueRoad { ColdInRequest, WarmInRequest, ColdWorker };

// Runs the search once per iteration on its road: no worker (every job in the request) with the
// lists cleared first or cached, or the jobs on the worker process with the lists cleared. The
// peak of the process that holds the merge is measured: this one in the request, the worker
// process on the worker road, where this process (the request, which takes the merge's text)
// is measured too.
void run_issue_search(benchmark::State& state, Environment& env, IssueRoad road,
                      const github::helper::SearchIssuesOptions& search = kIssueSearch) {
  const bool cold = road != IssueRoad::WarmInRequest;
  const bool on_worker = road == IssueRoad::ColdWorker;
  IssueWorkerProcess* worker = on_worker ? env.issue_worker() : nullptr;
  if (on_worker && worker == nullptr) {
    state.SkipWithError("the worker process did not start");
    return;
  }
  vaxo_tasks::set_current_app(on_worker ? env.issue_worker_app : env.inline_app);
  double peak = 0;
  double kept = 0;
  double answer_mb = 0;
  double above_idle = 0;
  double worker_above_idle = 0;
  if (!cold) github::helper::search_issues_answer(env.github.auth, *env.cache, search);
  for (auto _ : state) {
    state.PauseTiming();
    if (cold) env.clear_issue_lists(issue_parameters(), *search.repositories);
    env.github.server.clear_requests();
    purge_free_pages();
    const double worker_idle = worker ? worker->reset_peak() : 0;
    const double idle = status_mb("VmRSS");
    reset_peak_rss();
    state.ResumeTiming();
    {
      // What the route receives: the merge's answer, as its text or as a value.
      auto found = github::helper::search_issues_answer(env.github.auth, *env.cache, search);
      const std::string total = "\"total\":" + std::to_string(kIssues) + ",";
      if (!found || (found->text ? found->text->find(total) == std::string::npos
                                 : found->value["meta"]["total"] != kIssues)) {
        state.SkipWithError("the search did not find every issue");
        break;
      }
      state.PauseTiming();
      // The high-water marks are read before the bench writes the answer's text to measure it.
      peak = std::max(peak, status_mb("VmHWM"));
      above_idle = std::max(above_idle, status_mb("VmHWM") - idle);
      if (worker) worker_above_idle = std::max(worker_above_idle, worker->peak() - worker_idle);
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
  if (answer_mb > 0) state.counters["peak_per_answer"] = above_idle / answer_mb;
  if (worker) {
    state.counters["worker_peak_above_idle_mb"] = worker_above_idle;
    if (answer_mb > 0) state.counters["worker_peak_per_answer"] = worker_above_idle / answer_mb;
  }
  state.SetItemsProcessed(state.iterations() * kIssues);
}

void BM_IssueSearchColdInRequest(benchmark::State& state) {
  if (auto* env = environment(state)) run_issue_search(state, *env, IssueRoad::ColdInRequest);
}
BENCHMARK(BM_IssueSearchColdInRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_IssueSearchWarmInRequest(benchmark::State& state) {
  if (auto* env = environment(state)) run_issue_search(state, *env, IssueRoad::WarmInRequest);
}
BENCHMARK(BM_IssueSearchWarmInRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_IssueSearchColdWorker(benchmark::State& state) {
  if (auto* env = environment(state)) run_issue_search(state, *env, IssueRoad::ColdWorker);
}
BENCHMARK(BM_IssueSearchColdWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SmallIssueSearchColdInRequest(benchmark::State& state) {
  if (auto* env = environment(state)) run_issue_search(state, *env, IssueRoad::ColdInRequest, kSmallIssueSearch);
}
BENCHMARK(BM_SmallIssueSearchColdInRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SmallIssueSearchColdWorker(benchmark::State& state) {
  if (auto* env = environment(state)) run_issue_search(state, *env, IssueRoad::ColdWorker, kSmallIssueSearch);
}
BENCHMARK(BM_SmallIssueSearchColdWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One repository's fetch job in this thread, its lists cleared first: what one job holds at its
// peak (a page of GitHub's listing read and parsed, the repository's records and their cache
// text, the Project details' pages), the "pages in flight" of one running fetch.
void BM_IssueFetchJobCold(benchmark::State& state) {
  auto* env = environment(state);
  if (env == nullptr) return;
  const std::string digest = vaxo_core::sha512_hex("gh-token");
  const std::string auth_key = stored_credential(*env->inline_app, *env->cache, "github::issues", "search_issue_auth");
  const Json args = Json::array({auth_key, digest, "octo/repo-0", issue_parameters(), true});
  double above_idle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    env->cache->delete_(github::tasks::create_search_issue_key(digest, "octo/repo-0", issue_parameters()));
    env->cache->delete_(github::tasks::create_search_issue_project_details_key(digest, "octo/repo-0"));
    purge_free_pages();
    const double idle = status_mb("VmRSS");
    reset_peak_rss();
    state.ResumeTiming();
    {
      const Json result = env->inline_app->run_inline(github::tasks::kFetchRepoIssuesDataTask, args);
      if (result[1].size() != kIssuePages * kPerPage) state.SkipWithError("the fetch did not read every issue");
      state.PauseTiming();
      above_idle = std::max(above_idle, status_mb("VmHWM") - idle);
      state.ResumeTiming();
    }
  }
  state.counters["peak_above_idle_mb"] = above_idle;
  env->github.server.clear_requests();
}
BENCHMARK(BM_IssueFetchJobCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Every list cached, the fetch jobs and the merge queued anyway: the queue's share of the worker
// path (the request's own merge is IssueSearchWarmInRequest).
void BM_IssueChordWarmWorker(benchmark::State& state) {
  auto* env = environment(state);
  if (env == nullptr) return;
  vaxo_tasks::set_current_app(env->app);
  github::helper::search_issues(env->github.auth, *env->cache, kIssueSearch);
  const std::string digest = vaxo_core::sha512_hex("gh-token");
  const std::string auth_key = stored_credential(*env->app, *env->cache, "github::issues", "search_issue_auth");
  std::vector<vaxo_tasks::Signature> group;
  for (const auto& repository : repositories()) {
    group.push_back(
        github::tasks::fetch_repo_issues_data_signature(auth_key, digest, repository, issue_parameters(), true));
  }
  const auto merge = github::tasks::process_repo_issues_signature(
      github::helper::_resolve_search_issues_fields(std::nullopt), issue_parameters(), false, std::nullopt);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak_rss();
    state.ResumeTiming();
    const std::string answer = env->app->wait_text(env->app->chord(group, merge));
    if (answer.find("\"total\":" + std::to_string(kIssues) + ",") == std::string::npos) {
      state.SkipWithError("the chord did not find every issue");
    }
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

// One repository named at N places with N requested labels (a request of N short names and N
// short labels): the merge's cost grows with N, as the request's size does, not with N x N.
void BM_MergeRepeatedRepositoryWithLabels(benchmark::State& state) {
  quiet_logs();
  const auto places = static_cast<std::size_t>(state.range(0));
  Json records = Json::array();
  for (int n = 1; n <= 20; ++n) {
    records.push_back(github::tasks::search_pull_requests_task::_extract_cacheable_pr_fields(
        gh::realistic_rest_pull_request("octo/api", n), "octo/api"));
  }
  const Json one = Json::array({"octo/api", std::move(records), Json::object(), nullptr});
  Json results = Json::array();
  for (std::size_t i = 0; i < places; ++i) results.push_back(one);
  Json labels = Json::array();
  for (std::size_t i = 0; i < places; ++i) labels.push_back("l" + std::to_string(i));
  const Json parameters = {{"labels", labels}};
  const std::vector<github::tasks::PullRequestFields> fields{github::tasks::PullRequestFields::NUMBER};
  for (auto _ : state) {
    auto [answer, urls] = github::tasks::process_repo_pull_requests(results, fields, parameters, false);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(places));
}
BENCHMARK(BM_MergeRepeatedRepositoryWithLabels)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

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

// The worker process (see IssueWorkerProcess): the issue search's jobs on the bench's Redis queue
// and cache, GitHub at the bench's fake.
int run_issue_worker() {
  quiet_logs();
  const char* github_url = std::getenv(kWorkerGithubVariable);
  const char* prefix = std::getenv(kWorkerPrefixVariable);
  const char* cache_prefix = std::getenv(kWorkerCachePrefixVariable);
  const char* key = std::getenv(kWorkerKeyVariable);
  const auto redis = vaxo_test::redis_url();
  if (!github_url || !prefix || !cache_prefix || !key || !redis) return 2;
  github::GithubSettings settings;
  settings.api_base_url = github_url;
  settings.graphql_url = std::string(github_url) + "/graphql";
  github::set_github_settings(settings);
  vaxo_tasks::TaskRegistry registry;
  github::tasks::register_search_issues_tasks(registry);
  vaxo_tasks::TaskQueueOptions options;
  options.redis_url = *redis;
  options.prefix = prefix;
  options.wait_seconds = 600;
  options.result_ttl_seconds = 600;
  auto cache = std::make_shared<vaxo_core::RedisCacheService>(*redis, cache_prefix);
  auto app = std::make_shared<vaxo_tasks::TaskApp>(options, cache, std::make_shared<vaxo_core::ConfigService>(), registry);
  app->encryption_manager =
      std::make_shared<vaxo_core::EncryptionManager>(vaxo_core::EncryptionManager::from_key(bytes_of(key)));
  vaxo_tasks::set_current_app(app);
  {
    vaxo_tasks::Worker worker(*app, vaxo_tasks::WorkerOptions{.concurrency = 8});
    worker.start();
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
      const std::string command(line, std::strcspn(line, "\n"));
      double answer = 0;
      if (command == "ready") {
        answer = 1;
      } else if (command == "reset") {
        purge_free_pages();
        reset_peak_rss();
        answer = status_mb("VmRSS");
      } else if (command == "peak") {
        answer = status_mb("VmHWM");
      }
      std::printf("%.3f\n", answer);
      std::fflush(stdout);
    }
    worker.stop();
    worker.join();
  }
  vaxo_tasks::set_current_app(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kWorkerArgument) == 0) return run_issue_worker();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
