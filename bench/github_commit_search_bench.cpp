// The commit search over many repositories, each with 3 pull requests of one commit, served by a
// fake GitHub on loopback that answers every call after a pause (about 44 ms a call in all):
// - CommitSearchInRequest: no worker, every repository collected in the request one after
//   another (10 calls a repository: its look-up and organisation, then the collection's
//   repository, pull-request search and each pull request with its commits);
// - CommitSearchWorker: the same on a worker of 8 threads in this process (Redis from
//   VAXO_TEST_REDIS_URL; skipped without it), the caller waiting.
// One iteration each: the search's seconds, and the counters repositories, total_commits and
// errors (the repositories answered with an error text). BENCH_REPOSITORIES (default 1000) and
// BENCH_CALL_MS (default 40, the fake's pause) change the size; logs below warning are off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/redis_keys.h"
#include "support/services.h"
#include "support/task_worker.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/logging.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_commits.h"
#include "vaxo_server_plugins/github/helper/commits.h"
#include "vaxo_server_plugins/github/tasks/get_all_pr_commits_task.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"

namespace {

namespace gh = vaxo_test::github;
namespace github = vaxo_server_plugins::github;
using vaxo_core::Json;

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

std::vector<std::string> repositories() {
  std::vector<std::string> names;
  for (int i = 0, n = setting("BENCH_REPOSITORIES", 1000); i < n; ++i) names.push_back("octo/r" + std::to_string(i));
  return names;
}

// Every call answered after the pause, in the shapes of GitHub's REST API.
void serve(vaxo_test::FakeServer& server) {
  const auto pause = std::chrono::milliseconds(setting("BENCH_CALL_MS", 40));
  const auto later = [pause](vaxo_test::FakeResponse answer) { return answer.with_delay(pause); };
  server.on(
      "GET", "/orgs/[^/]+",
      [later](const vaxo_test::RecordedRequest& r) { return later(vaxo_test::FakeResponse::json(gh::rest_organization(r.path.substr(6)))); },
      vaxo_test::Match::regex);
  server.on("GET", "/search/issues", [later](const vaxo_test::RecordedRequest&) {
    Json items = Json::array();
    for (int n = 1; n <= 3; ++n) items.push_back({{"number", n}, {"state", "open"}, {"pull_request", {{"url", "u"}}}});
    return later(vaxo_test::FakeResponse::json(gh::search_answer(std::move(items))));
  });
  server.on(
      "GET", "/repos/[^/]+/[^/]+",
      [later](const vaxo_test::RecordedRequest& r) {
        const auto slash = r.path.find('/', 7);
        return later(vaxo_test::FakeResponse::json(gh::rest_repository(r.path.substr(7, slash - 7), r.path.substr(slash + 1))));
      },
      vaxo_test::Match::regex);
  server.on(
      "GET", "/repos/[^/]+/[^/]+/pulls/[0-9]+",
      [later](const vaxo_test::RecordedRequest& r) {
        const auto pulls = r.path.find("/pulls/");
        return later(vaxo_test::FakeResponse::json(
            gh::rest_pull_request(r.path.substr(7, pulls - 7), std::stoi(r.path.substr(pulls + 7)))));
      },
      vaxo_test::Match::regex);
  server.on(
      "GET", "/repos/[^/]+/[^/]+/pulls/[0-9]+/commits",
      [later](const vaxo_test::RecordedRequest& r) {
        return later(vaxo_test::FakeResponse::json(Json::array({gh::pr_commit(r.path, "alice", "Alice")})));
      },
      vaxo_test::Match::regex);
}

void run_search(benchmark::State& state, bool worker) {
  setenv("VAXO_LOG_LEVEL", "warning", 0);
  vaxo_core::configure_logging(vaxo_core::ConfigService());
  gh::FakeGithub fake;
  serve(fake.server);
  vaxo_tasks::TaskRegistry registry;
  github::tasks::register_get_all_pr_commits_tasks(registry);
  auto made = vaxo_test::make_test_task_app(worker, "commit-search-bench", registry);
  if (!made) {
    state.SkipWithError("no Redis: set VAXO_TEST_REDIS_URL");
    return;
  }
  std::unique_ptr<vaxo_tasks::Worker> running;
  if (worker) running = vaxo_test::start_worker(*made->app, 8);
  github::helper::SearchRepositoryCommitsOptions options;
  options.repositories = repositories();
  options.cache_service = made->cache.get();
  options.waiting = true;
  github::helper::CommitSearchAnswer answer;
  for (auto _ : state) answer = github::helper::search_repository_commits(*made->app, fake.auth, options);
  state.counters["repositories"] = static_cast<double>(options.repositories->size());
  state.counters["total_commits"] = answer.first.value("total_commits", 0.0);
  state.counters["errors"] = static_cast<double>(answer.second.size());
  running.reset();
  if (worker) vaxo_test::delete_redis_keys(made->redis_url, made->prefix);
}

void BM_CommitSearchInRequest(benchmark::State& state) { run_search(state, false); }
BENCHMARK(BM_CommitSearchInRequest)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_CommitSearchWorker(benchmark::State& state) { run_search(state, true); }
BENCHMARK(BM_CommitSearchWorker)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
