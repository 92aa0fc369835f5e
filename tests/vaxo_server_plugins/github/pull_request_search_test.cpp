// The multi-repository pull-request search on its three roads: every repository cached (merge
// in the request), queued for an in-process worker on Redis (waiting or not, callback URLs), and
// without Redis (every job in the request). Stand-in jobs run under the real task names and read
// the real argument shapes; they fetch through the fake GitHub and cache per token digest.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_github.h"
#include "fake_pull_requests.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "support/task_worker.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/credential_watch.h"
#include "vaxo_server_plugins/github/helper/pull_requests.h"
#include "vaxo_tasks/worker.h"

namespace {

using namespace std::chrono_literals;
using vaxo_test::FakeResponse;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::Json;
using namespace vaxo_server_plugins::github;
using namespace vaxo_server_plugins::github::helper;
namespace common = vaxo_server_plugins::common;

const std::vector<std::string> kRepos = {"octo/a", "octo/b", "octo/c"};

class GithubPullRequestSearchTest : public ::testing::Test {
 protected:
  // `redis`: cache and queue on Redis (the test is skipped without it); otherwise the in-process
  // cache and no queue.
  void start(bool redis, double wait_seconds = 20) {
    vaxo_tasks::TaskQueueOptions options;
    options.wait_seconds = wait_seconds;
    auto made = vaxo_test::make_test_task_app(redis, "gh17-pulls", registry_, options);
    // This leaves start() only, not the test that called it. A test that asks for Redis must
    // therefore check IsSkipped() right after, or it would go on with null cache_ and app_.
    if (!made) GTEST_SKIP() << "Redis not started (run scripts/test)";
    // The search is handed this wrapper, while the application keeps the cache it was made with.
    // written() thus shows what the search stored, not what the jobs did.
    watch_ = std::make_shared<vaxo_test::github::CredentialWatchingCache>(made->cache, "search_pr_auth");
    cache_ = watch_;
    app_ = made->app;
    redis_url_ = made->redis_url;
    prefix_ = made->prefix;
    // The search takes only the credential, the cache and its options, so the application has to
    // be set as the current one; TearDown clears it again.
    vaxo_tasks::set_current_app(app_);
    register_stand_ins();
    for (const auto& repo : kRepos) {
      // Each repository answers numbers 1 and 2, which the totals and expected texts below rely
      // on.
      github_.server.on("GET", "/repos/" + repo + "/pulls",
                        FakeResponse::json(vaxo_test::github::rest_pull_requests(repo, 2)));
    }
    github_.server.on("POST", "/callback", FakeResponse::json({{"ok", true}}));
  }

  void start_worker() {
    worker_ = vaxo_test::start_worker(*app_, 3);
  }

  void TearDown() override {
    // The worker goes first: a job still running could write new keys after the deletion below,
    // and it uses the fields of this fixture.
    worker_.reset();  // stops and joins
    vaxo_tasks::set_current_app(nullptr);
    // A start() that skipped leaves prefix_ empty, and then there is nothing of this test to
    // delete.
    if (!prefix_.empty()) {
      vaxo_test::delete_redis_keys(redis_url_, prefix_);
    }
  }

  // Fetch: the stored credential, the repository's cached list or GitHub's first page (then
  // cached); "octo/slow" takes 2 s. Merge: the lists in result order, cut to the fields, with
  // "fail-merge" as author failing, delivered to the callback URLs.
  void register_stand_ins() {
    // Answers the same four places as the real fetch: repository, pull requests, details, error.
    // The merge below reads the first two by position.
    registry_.add(tasks::kFetchRepoPullRequestsDataTask, [this](vaxo_tasks::TaskContext& ctx, const Json& raw) {
      const auto args = tasks::read_fetch_repo_pull_requests_data_args(raw);
      {
        // Worker jobs may overlap and the test thread reads the list too. The block ends before
        // the sleep, so a slow job doesn't hold up the others.
        std::lock_guard lock(mutex_);
        fetched_.push_back(args.repository);
        query_project_details_ = args.query_project_details;
      }
      // Must stay longer than the 0.5 s wait of the time-out test, or that search would finish
      // normally.
      if (args.repository == "octo/slow") std::this_thread::sleep_for(2s);
      auto& cache = *ctx.app.cache_service;
      // Read before the cache is looked at, so a job fails without its credential even when its
      // list is cached.
      const auto token = common::deserialize_cache_data(read_job_credential(ctx.app, cache, args.auth_key));
      // The key is made from the digest, repository and parameters, as in cache_list(), so a list
      // put there by a test is found here.
      const auto key = tasks::create_search_pull_request_key(args.encrypted_token, args.repository, args.parameters);
      Json pulls;
      if (auto stored = cache.get(key)) {
        pulls = common::deserialize_cache_data(*stored);
      } else {
        // Splits "octo/a" at index 4 into owner "octo" and name "a".
        const auto slash = args.repository.find('/');
        vaxo_server_plugins::auth::BearerTokenAuthentication auth(token.get<std::string>());
        pulls = Json::array();
        for (const auto& pr : get_pull_requests(args.repository.substr(0, slash), args.repository.substr(slash + 1), auth,
                                                {.state = args.parameters.value("state", "open")})
                                  .first) {
          // The keys must be the texts of the PullRequestFields values, since the merge picks by
          // those names: "html_url" becomes "url" and the user's login becomes "author".
          pulls.push_back({{"repository", args.repository}, {"number", pr["number"]}, {"title", pr["title"]},
                           {"url", pr["html_url"]}, {"author", pr["user"]["login"]}});
        }
        cache.set(key, common::serialize_cache_data(pulls), GITHUB_PULL_REQUESTS_DEFAULT_TTL);
      }
      return Json::array({args.repository, pulls, Json::object(), nullptr});
    });
    // The function returns the answer together with the callback URLs, and with_callbacks does the
    // delivery. A null in the second place means there is nobody to deliver to.
    auto merge = common::with_callbacks([this](const Json& raw) -> std::pair<Json, Json> {
      const auto args = tasks::read_process_repo_pull_requests_args(raw);
      // Counted before the job can fail or deliver, so a higher count says that a merge has begun,
      // not that its callback has arrived.
      ++merges_;
      if (args.parameters.value("author", "") == "fail-merge") throw vaxo_core::ValueError("merge refused the search");
      Json data = Json::array();
      Json repositories = Json::array();
      // Entries are joined in the order of the results without sorting, so the answer follows the
      // order of the repositories and not the order in which the fetches finished.
      for (const auto& result : args.results) {
        repositories.push_back(result[0]);
        for (const auto& pr : result[1]) {
          Json kept = Json::object();
          // A field that the entry lacks is left out, not set to null: an entry from cache_list()
          // has no title and comes out as {"number":9,"url":"u"}.
          for (auto field : args.fields) {
            const std::string name(vaxo_model::enum_text(field));
            if (pr.contains(name)) kept[name] = pr[name];
          }
          data.push_back(std::move(kept));
        }
      }
      Json meta = {{"repositories", repositories}, {"total", data.size()}, {"author_summary", nullptr},
                   {"assignee_summary", nullptr}, {"errors", Json::array()}};
      Json urls = args.callback_urls ? Json(*args.callback_urls) : Json(nullptr);
      return {Json{{"data", std::move(data)}, {"meta", std::move(meta)}}, std::move(urls)};
    });
    registry_.add(tasks::kProcessRepoPullRequestsTask,
                  [merge](vaxo_tasks::TaskContext&, const Json& args) { return merge(args); });
  }

  // Must be the digest of the token in github_.auth, as the cache keys of the search are built
  // from it.
  std::string digest() const { return vaxo_core::sha512_hex("gh-token"); }
  // The caller's part of every credential key of the search: one key per search follows it.
  std::string auth_key_prefix() const {
    // The closing colon separates the caller's part from the part that differs for each search.
    return vaxo_core::CacheService::build_key("github::pull_requests", "search_pr_auth", digest()) + ":";
  }
  // `parameters` must lead to the same key as the search's own, default direction "desc" included,
  // or the list counts as missing. The entry has no title or author, which sets it apart from a
  // fetched one.
  void cache_list(const std::string& repo, const Json& parameters, int number) {
    cache_->set(tasks::create_search_pull_request_key(digest(), repo, parameters),
                common::serialize_cache_data(Json::array({{{"repository", repo}, {"number", number}, {"url", "u"}}})), 60);
  }
  // Returns a copy made under the lock, so a test can go through it while jobs still add names.
  std::vector<std::string> fetched() {
    std::lock_guard lock(mutex_);
    return fetched_;
  }
  // Looks every 10 ms and gives false once the timeout has passed, leaving it to the test to fail.
  bool wait_for_callback(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (github_.server.requests_to("/callback").empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::vector<std::string> callback_bodies() {
    std::vector<std::string> bodies;
    for (const auto& r : github_.server.requests_to("/callback")) bodies.push_back(r.json().dump());
    return bodies;
  }

  FakeGithub github_;
  vaxo_tasks::TaskRegistry registry_;
  std::shared_ptr<vaxo_test::github::CredentialWatchingCache> watch_;  // the search's side of cache_
  std::shared_ptr<vaxo_core::CacheService> cache_;
  std::shared_ptr<vaxo_tasks::TaskApp> app_;
  std::unique_ptr<vaxo_tasks::Worker> worker_;
  std::string redis_url_, prefix_;
  // Guards fetched_ and query_project_details_, which the fetch jobs write from worker threads.
  std::mutex mutex_;
  std::vector<std::string> fetched_;
  bool query_project_details_ = false;
  // Atomic because the test thread polls it while a worker raises it.
  std::atomic<int> merges_{0};
};

TEST_F(GithubPullRequestSearchTest, AllCachedMergesInTheRequestWithoutStoringOrQueueing) {
  start(true);
  if (IsSkipped()) return;
  // The parameters the search builds from author "hubot" alone: the direction is added by default,
  // while fields, callbacks and waiting don't appear in them.
  const Json parameters = {{"author", "hubot"}, {"direction", "desc"}};
  for (int i = 0; i < 3; ++i) cache_list(kRepos[i], parameters, i + 1);
  const std::string url = github_.server.url("/callback");
  // No worker was started, so a queued job would not run. With `waiting` false, an answer can only
  // come from a merge done in the request.
  const auto found = search_pull_requests(github_.auth, *cache_,
                                          {.repositories = kRepos, .author = "hubot",
                                           .callback_urls = std::vector<std::string>{url}, .waiting = false});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.dump(), R"([{"number":1,"url":"u"},{"number":2,"url":"u"},{"number":3,"url":"u"}])");
  EXPECT_EQ(found->second["repositories"], Json(kRepos));
  const Json delivered = {{"data", found->first}, {"meta", found->second}};
  EXPECT_EQ(callback_bodies(), std::vector<std::string>{delivered.dump()});
  EXPECT_TRUE(fetched().empty());
  // A credential is stored for jobs to read, and here no job is queued.
  EXPECT_TRUE(watch_->written().empty());
  EXPECT_EQ(github_.server.requests_to("/repos/octo/a/pulls").size(), 0u);
}

TEST_F(GithubPullRequestSearchTest, PartlyCachedQueuesEveryRepositoryAndFetchesOnlyTheMissing) {
  start(true);
  if (IsSkipped()) return;
  start_worker();
  // GitHub would answer numbers 1 and 2 for octo/b, so the 9 in the result proves that it came
  // from the cache.
  cache_list("octo/b", {{"direction", "desc"}}, 9);
  const auto found = search_pull_requests(github_.auth, *cache_, {.repositories = kRepos, .waiting = true});
  ASSERT_TRUE(found);
  // Without `fields` the answer has number, title and url. The entry of octo/b has no title
  // because its cached list has none.
  EXPECT_EQ(found->first.dump(),
            R"([{"number":1,"title":"Change 1","url":"https://github.com/octo/a/pull/1"},)"
            R"({"number":2,"title":"Change 2","url":"https://github.com/octo/a/pull/2"},{"number":9,"url":"u"},)"
            R"({"number":1,"title":"Change 1","url":"https://github.com/octo/c/pull/1"},)"
            R"({"number":2,"title":"Change 2","url":"https://github.com/octo/c/pull/2"}])");
  auto jobs = fetched();
  // The worker may take the jobs in any order, so the names are sorted before the comparison.
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, kRepos);
  EXPECT_EQ(github_.server.requests_to("/repos/octo/b/pulls").size(), 0u);
  EXPECT_EQ(github_.server.requests_to("/repos/octo/a/pulls").at(0).header("Authorization"), "Bearer gh-token");
  // The credential was kept encrypted under a key of this search, and is gone with its jobs.
  const auto credentials = watch_->written();
  // One credential serves all three fetch jobs.
  ASSERT_EQ(credentials.size(), 1u);
  const auto& [credential_key, stored] = *credentials.begin();
  EXPECT_EQ(credential_key.rfind(auth_key_prefix(), 0), 0u) << credential_key;
  EXPECT_EQ(stored.find("gh-token"), std::string::npos);
  // What is stored is the encrypted form of the serialized token, which is why the fetch both
  // decrypts and deserializes it.
  EXPECT_EQ(app_->encryption_manager->decrypt(stored), common::serialize_cache_data("gh-token"));
  EXPECT_TRUE(watch_->left().empty());

  // The fetched lists are cached per caller: a second search is answered from the cache.
  github_.server.clear_requests();
  // Now all three lists are cached, so an answer comes back even with `waiting` false.
  const auto again = search_pull_requests(github_.auth, *cache_, {.repositories = kRepos, .waiting = false});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, found->first);
  EXPECT_EQ(github_.server.request_count(), 0u);
}

TEST_F(GithubPullRequestSearchTest, QueuedWithoutWaitingAnswersNoneAndDeliversToCallbacks) {
  start(true);
  if (IsSkipped()) return;
  start_worker();
  const std::string url = github_.server.url("/callback");
  struct Case {
    std::optional<bool> waiting;
    std::optional<std::vector<std::string>> callback_urls;
  };
  // In the last case `waiting` is true but there is a callback URL: the URL decides, and the
  // search answers none just as in the other two.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{false, std::nullopt},
                        Case{true, std::vector<std::string>{url}}}) {
    // The case before left this list in the cache. With it the search would merge in the request
    // and return an answer.
    cache_->delete_(tasks::create_search_pull_request_key(digest(), "octo/a", {{"direction", "desc"}}));
    // Read before the search, since the worker may already have merged by the time the search
    // returns.
    const int merges_before = merges_;
    const auto found = search_pull_requests(
        github_.auth, *cache_,
        {.repositories = std::vector<std::string>{"octo/a"}, .callback_urls = c.callback_urls, .waiting = c.waiting});
    EXPECT_FALSE(found);
    // The jobs go on in the worker.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waiting for the merge also means this case's fetch has stored its list before the next case
    // deletes it.
    while (merges_ == merges_before) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the merge job did not run";
      std::this_thread::sleep_for(10ms);
    }
  }
  // The merge count goes up before the delivery, so the callback needs a wait of its own.
  ASSERT_TRUE(wait_for_callback(10s));
  const auto bodies = callback_bodies();
  // Of the three cases only the last one gave a URL.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Json::parse(bodies[0])["meta"]["total"], 2);
}

TEST_F(GithubPullRequestSearchTest, WithoutRedisEveryJobRunsInTheRequest) {
  start(false);
  // The search below names this repository just "a"; the name without an owner is completed to
  // "VAXO-ADMIN/a", as the meta shows.
  github_.server.on("GET", "/repos/VAXO-ADMIN/a/pulls", FakeResponse::json(Json::array()));
  const std::string url = github_.server.url("/callback");
  // With no queue there is nothing to wait for or leave running, so all three settings must give
  // the full answer.
  for (std::optional<bool> waiting : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    cache_->delete_(tasks::create_search_pull_request_key(digest(), "octo/a", {{"direction", "desc"}}));
    // Clears the callbacks of the round before as well, so that the count of 1 below is for this
    // round.
    github_.server.clear_requests();
    const auto found = search_pull_requests(
        github_.auth, *cache_,
        {.repositories = std::vector<std::string>{"a", "octo/c"},
         .fields = std::vector<tasks::PullRequestFields>{tasks::PullRequestFields::AUTHOR},
         .callback_urls = std::vector<std::string>{url}, .waiting = waiting});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->second["repositories"], Json::array({"VAXO-ADMIN/a", "octo/c"}));
    EXPECT_EQ(found->second["total"], 2);  // VAXO-ADMIN/a has no pull requests on the fake
    // Only the author was asked for, yet the url comes too: the search adds it to the chosen
    // fields.
    EXPECT_EQ(found->first[0].dump(), R"({"author":"hubot","url":"https://github.com/octo/c/pull/1"})");
    EXPECT_EQ(callback_bodies().size(), 1u);
  }
  // The flag follows the requested fields, and Project details were not among them.
  EXPECT_FALSE(query_project_details_);
}

TEST_F(GithubPullRequestSearchTest, MergedWithoutSinceIsRefusedBeforeAnythingStarts) {
  start(false);
  // Giving `merged` at all calls for a since date, even as false; the until date doesn't replace
  // it.
  for (bool merged : {true, false}) {
    try {
      search_pull_requests(github_.auth, *cache_,
                           {.repositories = kRepos, .merged = merged, .until = "2024-02-01", .waiting = true});
      FAIL() << "no error";
    } catch (const vaxo_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Merged filter requires a 'since' date");
    }
  }
  // The three checks show that the refusal comes before a credential is stored, a job runs or a
  // request is sent.
  EXPECT_TRUE(watch_->written().empty());
  EXPECT_TRUE(fetched().empty());
  EXPECT_EQ(github_.server.request_count(), 0u);
  // With "since" the search runs.
  EXPECT_TRUE(search_pull_requests(github_.auth, *cache_, {.repositories = kRepos, .merged = true, .since = "2024-01-01"}));
}

TEST_F(GithubPullRequestSearchTest, FailedJobsMessageReachesTheCallerOnEveryRoad) {
  for (bool redis : {false, true}) {
    start(redis);
    if (IsSkipped()) return;
    if (redis) start_worker();
    try {
      search_pull_requests(github_.auth, *cache_, {.repositories = kRepos, .author = "fail-merge", .waiting = true});
      FAIL() << "no error";
    } catch (const vaxo_tasks::TaskFailedError& e) {
      // The job throws a ValueError but the caller gets a TaskFailedError on both roads. Only the
      // job's message is looked for, so text around it is allowed.
      EXPECT_NE(std::string(e.what()).find("merge refused the search"), std::string::npos) << e.what();
    }
  }
}

TEST_F(GithubPullRequestSearchTest, WaitingEndsAfterTheWaitSetting) {
  // The search waits 0.5 s while the fetch of octo/slow takes 2 s. The merge needs both results,
  // so the quick octo/a doesn't help.
  start(true, 0.5);
  if (IsSkipped()) return;
  // octo/slow is not in kRepos, so start() gave it no route.
  github_.server.on("GET", "/repos/octo/slow/pulls", FakeResponse::json(Json::array()));
  start_worker();
  try {
    search_pull_requests(github_.auth, *cache_,
                         {.repositories = std::vector<std::string>{"octo/slow", "octo/a"}, .waiting = true});
    FAIL() << "no error";
  } catch (const vaxo_tasks::TaskTimeoutError& e) {
    // The time-out has its own error type and status, apart from a job that failed.
    EXPECT_EQ(e.status_code(), 504);
  }
}

}  // namespace
