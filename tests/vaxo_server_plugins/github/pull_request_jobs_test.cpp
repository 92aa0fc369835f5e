// The pull-request search's jobs against a fake GitHub: the fetch job (pages, cache hits, a
// failed listing, Projects details on and off, a missing credential), and the whole search
// through the real jobs on both roads, an in-process worker on Redis and the request itself.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_github.h"
#include "fake_pull_requests.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/helper/pull_requests.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_records.h"
#include "vaxo_tasks/redis_client.h"
#include "vaxo_tasks/worker.h"

namespace {

using namespace std::chrono_literals;
using vaxo_test::FakeResponse;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::Json;
using namespace vaxo_server_plugins::github;
namespace common = vaxo_server_plugins::common;
using F = tasks::PullRequestFields;

const std::string kToken = "gh-token";

// octo/api with three pull requests on one page.
void serve_three(FakeGithub& github) {
  vaxo_test::github::serve_pull_request_pages(github.server, "octo/api", 1, 3, [](const std::string& repo, int n) {
    return vaxo_test::github::rest_pull_request(repo, n);
  });
}

// The host cache, except that the search's credential is never kept: a credential that has
// run out before its jobs read it.
class CredentialLosingCache : public vaxo_core::CacheService {
 public:
  explicit CredentialLosingCache(std::shared_ptr<vaxo_core::CacheService> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> get(const std::string& key) override { return inner_->get(key); }
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    if (key.find("search_pr_auth") == std::string::npos) inner_->set(key, value, ttl);
  }
  bool delete_(const std::string& key) override { return inner_->delete_(key); }
  std::optional<std::string> get_and_delete(const std::string& key) override { return inner_->get_and_delete(key); }
  bool set_if_absent(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    return inner_->set_if_absent(key, value, ttl);
  }
  std::vector<std::string> merge_into_list(const std::string& key, const std::vector<std::string>& items,
                                           std::optional<long long> ttl) override {
    return inner_->merge_into_list(key, items, ttl);
  }

 private:
  std::shared_ptr<vaxo_core::CacheService> inner_;
};

class GithubPullRequestJobsTest : public ::testing::Test {
 protected:
  // `redis`: cache and queue on Redis under a prefix of this test (skipped without Redis);
  // otherwise the in-process cache and no queue.
  void start(bool redis) {
    vaxo_tasks::TaskQueueOptions options;
    options.wait_seconds = 30;
    options.ping_timeout_seconds = 0.3;
    if (redis) {
      auto url = vaxo_test::redis_url();
      if (!url) GTEST_SKIP() << "Redis not started (run scripts/test)";
      redis_url_ = *url;
      prefix_ = "prs-jobs:" + vaxo_tasks::new_task_id();
      options.redis_url = redis_url_;
      options.prefix = prefix_;
      cache_ = std::make_shared<vaxo_core::RedisCacheService>(redis_url_, prefix_ + ":cache:");
    } else {
      cache_ = std::make_shared<vaxo_core::InProcessCacheService>();
    }
    app_ = std::make_shared<vaxo_tasks::TaskApp>(options, cache_, std::make_shared<vaxo_core::ConfigService>(),
                                                 registry_);
    app_->encryption_manager = std::make_shared<vaxo_core::EncryptionManager>(
        vaxo_core::EncryptionManager::from_key(vaxo_core::random_bytes(32)));
    tasks::register_search_pull_requests_tasks(registry_);
    vaxo_tasks::set_current_app(app_);
  }

  void start_worker() {
    worker_ = std::make_unique<vaxo_tasks::Worker>(*app_, vaxo_tasks::WorkerOptions{.concurrency = 3});
    worker_->start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (app_->ping(0.2).empty()) ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "worker did not start";
  }

  void TearDown() override {
    if (worker_) {
      worker_->stop();
      worker_->join();
    }
    vaxo_tasks::set_current_app(nullptr);
    if (!prefix_.empty()) vaxo_test::delete_redis_keys(redis_url_, prefix_);
  }

  std::string digest() const { return vaxo_core::sha512_hex(kToken); }
  std::string auth_key() const {
    return vaxo_core::CacheService::build_key("github::pull_requests", "search_pr_auth", digest());
  }
  void store_credential() {
    helper::store_job_credential(*app_, *cache_, auth_key(), common::serialize_cache_data(kToken), 60);
  }
  // The fetch job run in this thread, as the in-request road runs it.
  Json fetch(const std::string& repository, const Json& parameters, bool details = false) {
    const auto job = tasks::fetch_repo_pull_requests_data_signature({auth_key(), digest(), repository, parameters, details});
    return app_->run_inline(job.task, job.args);
  }
  std::string list_key(const std::string& repository, const Json& parameters) const {
    return tasks::create_search_pull_request_key(digest(), repository, parameters);
  }
  std::string details_key(const std::string& repository) const {
    return tasks::create_search_pull_request_project_details_key(digest(), repository);
  }
  // The cache keys under this test's prefix, without the prefix.
  std::set<std::string> redis_cache_keys(const std::string& cache_prefix) const {
    vaxo_tasks::RedisConnection connection(vaxo_tasks::RedisAddress::parse(redis_url_));
    std::set<std::string> keys;
    std::string cursor = "0";
    do {
      auto reply = connection.checked({"SCAN", cursor, "MATCH", cache_prefix + "*", "COUNT", "1000"});
      cursor = std::string(vaxo_tasks::reply_str(reply.at(0)));
      const redisReply* found = reply.at(1);
      for (std::size_t i = 0; found != nullptr && i < found->elements; ++i) {
        keys.insert(std::string(vaxo_tasks::reply_str(found->element[i])).substr(cache_prefix.size()));
      }
    } while (cursor != "0");
    return keys;
  }

  FakeGithub github_;
  vaxo_tasks::TaskRegistry registry_;
  std::shared_ptr<vaxo_core::CacheService> cache_;
  std::shared_ptr<vaxo_tasks::TaskApp> app_;
  std::unique_ptr<vaxo_tasks::Worker> worker_;
  std::string redis_url_, prefix_;
};

class LogCapture {
 public:
  LogCapture()
      : logger_(vaxo_core::get_logger("vaxo_server_plugins.github.tasks.search_pull_requests_task")),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { logger_->sinks().pop_back(); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(GithubPullRequestJobsTest, FetchReadsEveryPageOnceThenServesTheCache) {
  start(false);
  vaxo_test::github::serve_pull_request_pages(github_.server, "octo/api", 3, 100,
                                              vaxo_test::github::realistic_rest_pull_request);
  store_credential();
  const Json parameters = {{"merged", false}, {"since", "2024-01-01"}, {"state", "closed"}, {"sort", "created"}};
  const Json result = fetch("octo/api", parameters);
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0], "octo/api");
  ASSERT_EQ(result[1].size(), 300u);
  EXPECT_EQ(result[1][299], tasks::search_pull_requests_task::_extract_cacheable_pr_fields(
                                vaxo_test::github::realistic_rest_pull_request("octo/api", 300), "octo/api"));
  EXPECT_EQ(result[2], Json::object());
  EXPECT_TRUE(result[3].is_null());

  const auto calls = github_.server.requests_to("/repos/octo/api/pulls");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].query_string, "state=closed&sort=updated&direction=desc&per_page=100&page=1");
  EXPECT_EQ(calls[2].query.at("page"), "3");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(cache_->get(list_key("octo/api", parameters)), common::serialize_cache_data(result[1]));
  EXPECT_FALSE(cache_->get(details_key("octo/api")));
  EXPECT_TRUE(github_.graphql_calls().empty());

  // Another search sharing the list (other filters, same state and "merged" presence) is a hit;
  // so is a cached empty list.
  github_.server.clear_requests();
  EXPECT_EQ(fetch("octo/api", {{"merged", true}, {"state", "closed"}, {"author", "x"}}), result);
  cache_->set(list_key("octo/empty", Json::object()), "[]", 60);
  EXPECT_EQ(fetch("octo/empty", Json::object())[1], Json::array());
  EXPECT_EQ(github_.server.request_count(), 0u);
}

TEST_F(GithubPullRequestJobsTest, FailedListingIsTheRepositorysErrorAndStoresNothing) {
  start(false);
  store_credential();
  github_.server.on("GET", "/repos/octo/api", FakeResponse::json(vaxo_test::github::rest_repository("octo", "api")));
  github_.server.on("GET", "/repos/octo/api/pulls", [this](const vaxo_test::RecordedRequest& request) {
    if (request.query.at("page") == "2") return FakeResponse::json({{"message", "Server Error"}}, 500);
    return FakeResponse::json(vaxo_test::github::rest_pull_requests("octo/api", 100))
        .with_header("Link", vaxo_test::github::link_header(github_.server.url("/repos/octo/api/pulls"), {{"next", 2}}));
  });
  github_.server.on("GET", "/repos/octo/gone", FakeResponse::json({{"message", "Not Found"}}, 404));

  for (const std::string repository : {"octo/api", "octo/gone"}) {
    LogCapture log;
    const Json result = fetch(repository, Json::object());
    EXPECT_EQ(result[0], repository);
    EXPECT_EQ(result[1], Json::array());
    EXPECT_EQ(result[2], Json::object());
    ASSERT_TRUE(result[3].is_string()) << result.dump();
    const std::string error = result[3];
    EXPECT_NE(error.find(repository == "octo/api" ? "500" : "404"), std::string::npos) << error;
    EXPECT_EQ(error.find(kToken), std::string::npos);
    EXPECT_EQ(log.text(), "error Error retrieving pull requests for " + repository + ": " + error + "\n");
    EXPECT_FALSE(cache_->get(list_key(repository, Json::object())));
  }
}

TEST_F(GithubPullRequestJobsTest, ProjectDetailsAreReadAndCachedOnlyWhenAsked) {
  start(false);
  store_credential();
  serve_three(github_);
  github_.server.on("POST", "/graphql", [](const vaxo_test::RecordedRequest&) {
    Json bare = {{"number", 2}, {"projectItems", {{"nodes", Json::array()}}}, {"projectsV2", {{"nodes", Json::array()}}}};
    return vaxo_test::github::repository_answer(
        "pullRequests", {{"nodes", {vaxo_test::github::project_details_node(1), bare}},
                         {"pageInfo", {{"hasNextPage", false}, {"endCursor", "c1"}}}});
  });

  EXPECT_EQ(fetch("octo/api", Json::object())[2], Json::object());
  EXPECT_TRUE(github_.graphql_calls().empty());

  const Json result = fetch("octo/api", Json::object(), true);
  EXPECT_EQ(result[1].size(), 3u);
  EXPECT_TRUE(result[3].is_null());
  ASSERT_EQ(result[2].size(), 2u);
  EXPECT_EQ(result[2]["1"]["projects"][0]["title"], "Roadmap 1");
  EXPECT_EQ(result[2]["1"]["project_items"].size(), 1u);
  EXPECT_TRUE(result[2]["2"].is_null());
  EXPECT_EQ(cache_->get(details_key("octo/api")), common::serialize_cache_data(result[2]));
  // The merge rebuilds what the fetch stored.
  const auto rebuilt = tasks::search_pull_requests_task::rebuild_project_details(result[2]);
  EXPECT_EQ(rebuilt.at("1")->to_json(), result[2]["1"]);

  // A failed GraphQL read is the error of the tuple; the pull requests still come.
  cache_->delete_(details_key("octo/api"));
  github_.server.on("POST", "/graphql", vaxo_test::github::graphql_errors({{{"message", "Something went wrong"}}}));
  const Json failed = fetch("octo/api", Json::object(), true);
  EXPECT_EQ(failed[1].size(), 3u);
  EXPECT_EQ(failed[2], Json::object());
  EXPECT_TRUE(failed[3].is_string());
  EXPECT_FALSE(cache_->get(details_key("octo/api")));

  // A name without "/" fails both reads; the pull-request error is the one answered.
  LogCapture log;
  const Json bad = fetch("octo", Json::object(), true);
  EXPECT_NE(log.text().find("Error getting project details for octo: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Error retrieving pull requests for octo: "), std::string::npos) << log.text();
  EXPECT_NE(bad[3].get<std::string>().find("owner/name"), std::string::npos);
}

TEST_F(GithubPullRequestJobsTest, MissingCredentialFailsTheJobBeforeAnyRequest) {
  start(false);
  serve_three(github_);
  try {
    fetch("octo/api", Json::object(), true);
    FAIL() << "no error";
  } catch (const vaxo_tasks::TaskFailedError& e) {
    EXPECT_STREQ(e.what(), "The stored credential for the job is missing or unreadable");
  }
  EXPECT_EQ(github_.server.request_count(), 0u);
  EXPECT_FALSE(cache_->get(list_key("octo/api", Json::object())));
}

TEST_F(GithubPullRequestJobsTest, PastItsSoftLimitTheFetchEndsAndStoresNothing) {
  start(false);
  serve_three(github_);
  github_.server.on("GET", "/repos/octo/gone", FakeResponse::json({{"message", "Not Found"}}, 404));
  const client::GithubRestClient github(kToken);
  const vaxo_server_plugins::auth::BearerTokenAuthentication auth(kToken);
  namespace step = tasks::search_pull_requests_task;
  // A read that succeeded and one that failed: neither is stored or answered as the repository's.
  const vaxo_core::ScopedSoftTimeLimit limit(0);
  for (const std::string repository : {"octo/api", "octo/gone"}) {
    EXPECT_THROW(step::_get_repository_pull_requests(github, *cache_, digest(), repository, Json::object()),
                 vaxo_core::SoftTimeLimitExceeded)
        << repository;
    EXPECT_FALSE(cache_->get(list_key(repository, Json::object())));
  }
  github_.server.on("POST", "/graphql", vaxo_test::github::project_details_pages("pullRequests", 3));
  EXPECT_THROW(step::_get_repository_prs_project_details(auth, *cache_, digest(), "octo/api"),
               vaxo_core::SoftTimeLimitExceeded);
  EXPECT_FALSE(cache_->get(details_key("octo/api")));
}

TEST_F(GithubPullRequestJobsTest, MergeJobAnswersItsResultAndPostsTheSameToEveryCallback) {
  start(false);
  github_.server.on("POST", "/callback", FakeResponse::json({{"ok", true}}));
  github_.server.on("POST", "/other", FakeResponse::json({{"ok", true}}));
  const Json results = Json::array({Json::array({"octo/api", Json::array({{{"number", 1}, {"url", "u1"}}}),
                                                 Json::object(), "GitHub answered 404"})});
  // By name, with the callback time-out that only the delivery reads.
  const Json args = {{"results", results},
                     {"fields", {"number", "url"}},
                     {"parameters", {{"direction", "desc"}}},
                     {"summarize", false},
                     {"callback_urls", {github_.server.url("/callback"), github_.server.url("/other")}},
                     {"__timeout__", 2}};
  const Json answer = app_->run_inline(tasks::kProcessRepoPullRequestsTask, args);
  EXPECT_EQ(answer.dump(), R"({"data":[{"number":1,"url":"u1"}],"meta":{"repositories":["octo/api"],"total":1,)"
                           R"("author_summary":null,"assignee_summary":null,"errors":["GitHub answered 404"]}})");
  for (const char* path : {"/callback", "/other"}) {
    const auto posts = github_.server.requests_to(path);
    ASSERT_EQ(posts.size(), 1u) << path;
    EXPECT_EQ(posts[0].json(), answer);
  }
  // Without URLs nothing is sent.
  github_.server.clear_requests();
  EXPECT_EQ(app_->run_inline(tasks::kProcessRepoPullRequestsTask, Json::array({results, {"number"}, Json::object(), true})),
            (Json{{"data", {{{"number", 1}}}}, {"meta", answer["meta"]}}));
  EXPECT_EQ(github_.server.request_count(), 0u);
}

const std::vector<std::string> kRepos = {"octo/a", "octo/b", "octo/c"};

// Every repository with 120 pull requests over two pages and Projects details for each.
void serve_search(FakeGithub& github) {
  for (const auto& repo : kRepos) {
    vaxo_test::github::serve_pull_request_pages(github.server, repo, 2, 60, [](const std::string& r, int n) {
      Json pr = vaxo_test::github::rest_pull_request(r, n, n % 3 == 0 ? "dev-b" : "dev-a");
      pr["merged_at"] = n % 2 == 0 ? Json("2024-05-02T00:00:00Z") : Json();
      pr["updated_at"] = n < 100 ? "2024-05-03T08:00:00Z" : "2024-04-01T00:00:00Z";
      return pr;
    });
  }
  github.server.on("POST", "/graphql", vaxo_test::github::project_details_pages("pullRequests", 120));
}

TEST_F(GithubPullRequestJobsTest, WorkerAndRequestRoadsGiveTheSameResultAndKeys) {
  start(true);
  if (IsSkipped()) return;
  serve_search(github_);
  const helper::SearchPullRequestsOptions search{
      .repositories = kRepos, .merged = true, .since = "2024-05-01", .state = tasks::PrState::ALL,
      .fields = std::vector<F>{F::REPOSITORY, F::NUMBER, F::AUTHOR, F::PROJECT_DETAILS},
      .waiting = true};

  // No worker answers: every job runs in the request.
  const auto in_request = helper::search_pull_requests(github_.auth, *cache_, search);
  ASSERT_TRUE(in_request);
  const auto request_keys = redis_cache_keys(prefix_ + ":cache:");

  // The same search on a fresh cache, queued for a worker.
  cache_ = std::make_shared<vaxo_core::RedisCacheService>(redis_url_, prefix_ + ":cache2:");
  app_->cache_service = cache_;
  start_worker();
  github_.server.clear_requests();
  const auto queued = helper::search_pull_requests(github_.auth, *cache_, search);
  ASSERT_TRUE(queued);
  EXPECT_EQ(github_.server.requests_to("/repos/octo/b/pulls").size(), 2u);

  EXPECT_EQ(queued->first, in_request->first);
  EXPECT_EQ(queued->second, in_request->second);
  EXPECT_EQ(redis_cache_keys(prefix_ + ":cache2:"), request_keys);
  EXPECT_EQ(request_keys.size(), 7u);  // the credential, a list and the details of each repository

  // Merged pull requests of every repository, updated on or after the first day: the scan of
  // each list stops at number 100, the first updated before it.
  const Json& meta = in_request->second;
  EXPECT_EQ(meta["total"], 3 * 49);
  EXPECT_EQ(meta["author_summary"]["dev-a"]["total_items"], 99);
  EXPECT_EQ(meta["author_summary"]["dev-b"]["repositories"], Json(kRepos));
  const Json& first = in_request->first[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"repository", "number", "author", "project_details", "url"}));
  EXPECT_EQ(first["number"], 2);
  EXPECT_EQ(first["project_details"]["projects"][0]["title"], "Roadmap 1");
}

TEST_F(GithubPullRequestJobsTest, FetchWhoseCredentialIsGoneFailsTheWaitingSearch) {
  for (bool worker : {false, true}) {
    start(true);
    if (IsSkipped()) return;
    serve_search(github_);
    if (worker) start_worker();
    CredentialLosingCache request_cache(cache_);
    try {
      helper::search_pull_requests(github_.auth, request_cache, {.repositories = kRepos, .waiting = true});
      FAIL() << "no error";
    } catch (const vaxo_tasks::TaskFailedError& e) {
      EXPECT_NE(std::string(e.what()).find("The stored credential for the job is missing or unreadable"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(github_.server.requests_to("/repos/octo/a/pulls").size(), 0u);
    EXPECT_TRUE(redis_cache_keys(prefix_ + ":cache:").empty());
    TearDown();
    worker_.reset();
    prefix_.clear();
  }
}

}  // namespace
