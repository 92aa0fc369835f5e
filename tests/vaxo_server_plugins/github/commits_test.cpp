// The multi-repository commit search: where the work runs per situation (all cached, partly
// cached, under way, a worker with and without waiting, no worker), the callback delivery, the
// repositories a caller cannot read, the job credential, the wait bound and failed jobs. The
// collection job is a stand-in registered under the real name: it stores canned commits as the
// real one stores what it collects, and hands a failure over on its last run as the real one
// does; the merge job is the real one.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vaxo_server_plugins/github/fake_github.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/redis.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/commits.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/tasks/get_all_pr_commits_task.h"
#include "vaxo_server_plugins/github/utils/commit.h"
#include "vaxo_tasks/worker.h"

namespace {

using namespace std::chrono_literals;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::Match;
using vaxo_test::RecordedRequest;
namespace github = vaxo_server_plugins::github;
namespace entities = github::entities;
namespace helper = github::helper;
namespace tasks = github::tasks;
namespace common = vaxo_server_plugins::common;

Json commit(const std::string& sha, const std::string& author, const std::string& repository) {
  return {{"sha", sha}, {"author_name", author}, {"repository", repository}, {"pr_number", 1}, {"pr_state", "open"}};
}

// What the stand-in jobs do and what they saw.
struct StandIns {
  std::map<std::string, Json> commits;             // repository -> what its collection stores
  std::map<std::string, std::string> failures;     // repository -> message of a job failing for good
  std::set<std::string> unavailable;               // repositories whose collection finds the cache's Redis gone
  std::chrono::milliseconds delay{0};              // each collection takes this long

  std::mutex mutex;
  std::vector<std::string> collected;              // repositories whose collection ran past the cache check
  std::set<std::string> context_ids;
  std::set<std::string> tokens;

  void register_in(vaxo_tasks::TaskRegistry& registry) {
    registry.add(
        tasks::kGetAllPrCommitsTaskName,
        [this](vaxo_tasks::TaskContext& task, const Json& args) -> Json {
          auto parsed = tasks::PrCommitsTaskArgs::from_json(args);
          auto& cache = *task.app.cache_service;
          if (github::utils::get_cached_data(cache, parsed.repository, parsed.filters).second) return nullptr;
          const auto credential = helper::read_job_credential(
              task.app, cache, github::auth_cache_key(parsed.context_id));
          const auto auth = vaxo_server_plugins::auth::AuthenticationScheme::from_json(credential);
          {
            std::lock_guard lock(mutex);
            collected.push_back(parsed.repository);
            context_ids.insert(parsed.context_id);
            tokens.insert(auth->get_token());
          }
          std::this_thread::sleep_for(delay);
          if (unavailable.count(parsed.repository))
            throw vaxo_core::InfrastructureError("Lost connection to Redis at 127.0.0.1:6390/1 (VAXO_REDIS_URL)");
          if (auto failure = failures.find(parsed.repository); failure != failures.end()) {
            if (task.last_attempt()) return tasks::collection_failure(failure->second);
            task.retry(failure->second);
          }
          const entities::CommitSearchContext context{parsed.repository, parsed.filters};
          cache.set(context.cache_key(), commits.at(parsed.repository).dump(), github::GITHUB_PR_COMMITS_CACHE_TTL);
          return nullptr;
        },
        vaxo_tasks::RetryPolicy{tasks::kCommitTaskMaxRetries});
    registry.add(tasks::kHandleChordResultTaskName, tasks::handle_chord_result,
                 vaxo_tasks::RetryPolicy{tasks::kCommitTaskMaxRetries});
  }

  std::vector<std::string> collected_now() {
    std::lock_guard lock(mutex);
    return collected;
  }
};

// GitHub answers for the organisations "acme" and VAXO-ADMIN: every repository exists except
// "secret", which this caller's credential cannot read.
void script_github(vaxo_test::FakeServer& server) {
  server.on("GET", "/orgs/[^/]+", [](const RecordedRequest& r) {
    return FakeResponse::json({{"login", r.path.substr(6)}});
  }, Match::regex);
  server.on("GET", "/repos/[^/]+/[^/]+", [](const RecordedRequest& r) {
    const auto owner_end = r.path.find('/', 7);
    const auto owner = r.path.substr(7, owner_end - 7);
    const auto name = r.path.substr(owner_end + 1);
    if (name == "secret") return FakeResponse::json({{"message", "Not Found"}}, 404);
    return FakeResponse::json({{"full_name", owner + "/" + name}, {"name", name}, {"owner", {{"login", owner}}}});
  }, Match::regex);
  server.on("GET", "/orgs/VAXO-ADMIN/repos",
            FakeResponse::json(Json::array({{{"full_name", "VAXO-ADMIN/api"}, {"name", "api"}},
                                            {{"full_name", "VAXO-ADMIN/web"}, {"name", "web"}}})));
  server.on("POST", "/hook", FakeResponse::status_only(204));
}

class GithubCommitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_github(fake.server);
    stand_ins.register_in(registry);
    for (const std::string repository : {"acme/api", "acme/web", "acme/broken", "acme/secret", "VAXO-ADMIN/api",
                                         "VAXO-ADMIN/web"}) {
      stand_ins.commits[repository] = Json::array({commit(repository + "-1", "ann", repository),
                                                   commit(repository + "-2", "bob", repository)});
    }
  }

  // The road without Redis: an in-process cache and no queue, so no worker.
  void use_in_process() {
    cache = std::make_shared<vaxo_core::InProcessCacheService>();
    make_app(vaxo_tasks::TaskQueueOptions{});
  }

  void make_app(vaxo_tasks::TaskQueueOptions options) {
    app = std::make_unique<vaxo_tasks::TaskApp>(options, cache, std::make_shared<vaxo_core::ConfigService>(), registry);
    app->encryption_manager =
        std::make_shared<vaxo_core::EncryptionManager>(vaxo_core::EncryptionManager::from_key(std::string(32, 'k')));
  }

  void store(const std::string& repository, const std::string& value, const entities::SearchFilters& filters = {}) {
    cache->set(entities::CommitSearchContext{repository, filters}.cache_key(), value, 60);
  }

  helper::SearchRepositoryCommitsOptions options(std::vector<std::string> repositories) {
    helper::SearchRepositoryCommitsOptions o;
    o.repositories = std::move(repositories);
    o.cache_service = cache.get();
    return o;
  }

  helper::CommitSearchAnswer search(const helper::SearchRepositoryCommitsOptions& o) {
    return helper::search_repository_commits(*app, fake.auth, o);
  }

  Json commits_of(std::initializer_list<std::string> repositories) {
    Json all = Json::array();
    for (const auto& r : repositories) all.insert(all.end(), stand_ins.commits[r].begin(), stand_ins.commits[r].end());
    return all;
  }

  vaxo_test::github::FakeGithub fake;
  StandIns stand_ins;
  vaxo_tasks::TaskRegistry registry;
  std::shared_ptr<vaxo_core::CacheService> cache;
  std::unique_ptr<vaxo_tasks::TaskApp> app;
};

Json processing_map(const std::vector<std::string>& repositories) {
  return {{"repositories", repositories}, {"total_commits", 0}, {"commits", Json::array()}, {"is_processing", true}};
}

TEST_F(GithubCommitsTest, AllCachedAnswersAtOnceAndDeliversToTheCallbacks) {
  use_in_process();
  store("VAXO-ADMIN/api", stand_ins.commits["VAXO-ADMIN/api"].dump());
  store("VAXO-ADMIN/web", "[]");
  auto o = options({});
  o.repositories.reset();  // every repository of the default organisation
  o.callback_urls = {fake.server.url("/hook")};
  o.waiting = true;

  auto [result, errors] = search(o);

  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(result["repositories"], Json({"VAXO-ADMIN/api", "VAXO-ADMIN/web"}));
  EXPECT_EQ(result["total_commits"], 2);
  EXPECT_EQ(result["commits"], commits_of({"VAXO-ADMIN/api"}));
  EXPECT_EQ(result["author_commit_counts"]["ann"]["total_items"], 1);
  EXPECT_TRUE(stand_ins.collected_now().empty());
  // The request hands its deliveries to the callback sender.
  ASSERT_TRUE(common::wait_for_background_callbacks(std::chrono::seconds(30)));
  const auto hooks = fake.server.requests_to("/hook");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].json(), (Json{{"data", Json::array({result, Json::array()})}}));
  EXPECT_TRUE(common::get_callback_urls(
                  *cache, github::utils::generate_search_commit_key({"VAXO-ADMIN/api", "VAXO-ADMIN/web"}, {}))
                  .empty());
}

TEST_F(GithubCommitsTest, WithoutWorkerOnlyTheMissingRepositoriesAreCollectedInTheRequest) {
  use_in_process();
  store("acme/api", stand_ins.commits["acme/api"].dump());
  const auto o = options({"acme/api", "web"});  // a bare name belongs to the default organisation

  auto [result, errors] = search(o);

  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(stand_ins.collected_now(), std::vector<std::string>{"VAXO-ADMIN/web"});
  EXPECT_EQ(stand_ins.tokens, std::set<std::string>{"gh-token"});
  EXPECT_EQ(result["repositories"], Json({"acme/api", "VAXO-ADMIN/web"}));
  EXPECT_EQ(result["commits"], commits_of({"acme/api", "VAXO-ADMIN/web"}));
  EXPECT_EQ(result["total_commits"], 4);
  // The collected repository is cached now: the same search runs no job.
  EXPECT_EQ(search(o).first, result);
  EXPECT_EQ(stand_ins.collected_now().size(), 1u);
}

TEST_F(GithubCommitsTest, RepositoryFailingInTheRequestBecomesAnErrorBesideTheOthers) {
  use_in_process();
  stand_ins.failures["acme/broken"] = "pull requests cannot be read";
  auto o = options({"acme/broken", "acme/api"});
  o.callback_urls = {fake.server.url("/hook")};

  auto [result, errors] = search(o);

  const std::string expected = "Error processing repository acme/broken: pull requests cannot be read";
  EXPECT_EQ(errors, std::vector<std::string>{expected});
  EXPECT_EQ(result["repositories"], Json({"acme/broken", "acme/api"}));
  EXPECT_EQ(result["commits"], commits_of({"acme/api"}));
  // The request hands its deliveries to the callback sender.
  ASSERT_TRUE(common::wait_for_background_callbacks(std::chrono::seconds(30)));
  const auto hooks = fake.server.requests_to("/hook");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].json()["data"][1], Json({expected}));
  // The failing job ran once and retried three times, all in the request.
  auto collected = stand_ins.collected_now();
  EXPECT_EQ(std::count(collected.begin(), collected.end(), "acme/broken"), 4);
}

// One repository named 200 times in two letter cases beside a failing one named 100 times: each
// is looked up and collected once, and every place answers as its own collection would.
TEST_F(GithubCommitsTest, RepositoryNamedManyTimesIsLookedUpAndCollectedOnceInTheRequest) {
  use_in_process();
  stand_ins.failures["acme/broken"] = "pull requests cannot be read";
  std::vector<std::string> named;
  for (int i = 0; i < 300; ++i) named.push_back(i % 3 == 0 ? "acme/broken" : i % 3 == 1 ? "acme/api" : "ACME/API");
  auto o = options(named);
  o.waiting = true;
  auto [result, errors] = search(o);

  EXPECT_EQ(fake.server.request_count(), 3u);  // the organisation and the two repositories
  EXPECT_EQ(fake.server.requests_to("/repos/acme/api").size(), 1u);
  const auto collected = stand_ins.collected_now();
  EXPECT_EQ(std::count(collected.begin(), collected.end(), "acme/api"), 1);
  EXPECT_EQ(std::count(collected.begin(), collected.end(), "acme/broken"), 4);  // one job and its retries
  ASSERT_EQ(result["repositories"].size(), 300u);
  EXPECT_EQ(result["repositories"][2], "acme/api");  // GitHub's own name of the repository
  EXPECT_EQ(result["commits"].size(), 400u);
  EXPECT_EQ(result["commits"][2], stand_ins.commits["acme/api"][0]);
  ASSERT_EQ(errors.size(), 100u);
  EXPECT_EQ(errors[99], "Error processing repository acme/broken: pull requests cannot be read");
}

// A part of the host failing while a repository is collected in the request (the cache's Redis)
// is no failure of that repository's: the search ends with it (503, the generic text) rather
// than answer its message, which names an address, among the repositories' errors.
TEST_F(GithubCommitsTest, HostPartFailingInTheRequestEndsTheSearch) {
  use_in_process();
  stand_ins.unavailable.insert("acme/broken");
  EXPECT_THROW(search(options({"acme/broken", "acme/api"})), vaxo_core::InfrastructureError);
  const auto collected = stand_ins.collected_now();
  EXPECT_EQ(std::count(collected.begin(), collected.end(), "acme/api"), 0) << "the search went on";
}

TEST_F(GithubCommitsTest, RepositoriesUnderWayGiveTheProcessingAnswer) {
  use_in_process();
  // Every entry under way: nothing runs, the callback URLs stay for the result to come.
  store("acme/api", "processing");
  store("acme/web", "processing");
  auto o = options({"acme/api", "acme/web"});
  o.callback_urls = {fake.server.url("/hook")};
  auto [answer, errors] = search(o);
  EXPECT_EQ(answer, processing_map({"acme/api", "acme/web"}));
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(stand_ins.collected_now().empty());
  EXPECT_EQ(common::get_callback_urls(*cache, github::utils::generate_search_commit_key({"acme/api", "acme/web"}, {})),
            std::vector<std::string>{fake.server.url("/hook")});

  // One under way, one missing, no worker: the missing one is collected, the answer is still
  // the processing one and nothing is delivered.
  auto [mixed, mixed_errors] = search(options({"acme/api", "acme/broken"}));
  EXPECT_EQ(mixed, processing_map({"acme/api", "acme/broken"}));
  EXPECT_EQ(stand_ins.collected_now(), std::vector<std::string>{"acme/broken"});
  EXPECT_TRUE(fake.server.requests_to("/hook").empty());
}

TEST_F(GithubCommitsTest, RepositoryTheCallerCannotReadIsLeftOutThoughAnotherCallerCachedIt) {
  use_in_process();
  store("acme/api", stand_ins.commits["acme/api"].dump());
  store("acme/secret", stand_ins.commits["acme/secret"].dump());  // collected for someone else

  auto [result, errors] = search(options({"acme/api", "acme/secret"}));
  EXPECT_EQ(result["repositories"], Json({"acme/api"}));
  EXPECT_EQ(result["commits"], commits_of({"acme/api"}));
  EXPECT_EQ(fake.server.requests_to("/repos/acme/secret").size(), 1u);

  try {
    search(options({"acme/secret"}));
    FAIL() << "a search over no readable repository must fail";
  } catch (const vaxo_core::ValueError& error) {
    EXPECT_STREQ(error.what(), "No repositories specified or could be resolved");
  }
}

// Records the host-cache writes.
class RecordingCache : public vaxo_core::InProcessCacheService {
 public:
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    {
      std::lock_guard lock(mutex);
      writes.push_back({key, value, ttl});
    }
    InProcessCacheService::set(key, value, ttl);
  }
  struct Write {
    std::string key, value;
    std::optional<long long> ttl;
  };
  std::vector<Write> auth_writes() {
    std::lock_guard lock(mutex);
    std::vector<Write> found;
    for (const auto& w : writes)
      if (w.key.rfind("auth:", 0) == 0) found.push_back(w);
    return found;
  }
  std::mutex mutex;
  std::vector<Write> writes;
};

// Each call keeps its own credential, five minutes a write: the first search writes it when it
// starts and again before its one collection, the second (all cached) when it starts. Each is
// removed when its search ends.
TEST_F(GithubCommitsTest, CredentialIsStoredEncryptedUnderTheCallsContextIdAndRemovedAtTheEnd) {
  auto recording = std::make_shared<RecordingCache>();
  cache = recording;
  make_app(vaxo_tasks::TaskQueueOptions{});

  search(options({"acme/api"}));  // collected in the request
  search(options({"acme/api"}));  // all cached: a credential is stored all the same

  const auto writes = recording->auth_writes();
  ASSERT_EQ(writes.size(), 3u);
  const std::regex uuid4("auth:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& w : writes) {
    EXPECT_TRUE(std::regex_match(w.key, uuid4)) << w.key;
    EXPECT_TRUE(w.ttl == 300);
    EXPECT_EQ(w.value.find("gh-token"), std::string::npos);
    EXPECT_EQ(app->encryption_manager->decrypt(w.value), fake.auth.to_json());
    EXPECT_FALSE(recording->get(w.key)) << w.key;
  }
  EXPECT_EQ(writes[0].key, writes[1].key);
  EXPECT_NE(writes[0].key, writes[2].key);
  EXPECT_EQ(stand_ins.context_ids, std::set<std::string>{writes[0].key.substr(5)});
}

TEST_F(GithubCommitsTest, RefusalsComeBeforeAnyJob) {
  use_in_process();
  struct Case {
    std::string name;
    helper::SearchRepositoryCommitsOptions options;
    std::string message;
  };
  auto bad_since = options({"acme/api"});
  bad_since.since = "2024-13-01";
  auto no_cache = options({"acme/api"});
  no_cache.cache_service = nullptr;
  const std::vector<Case> cases = {
      {"no cache", no_cache, "cache_service is required"},
      {"empty repository list", options({}), "No repositories specified or could be resolved"},
      {"since with month 13", bad_since, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      search(c.options);
      ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& error) {
      if (!c.message.empty()) {
        EXPECT_EQ(error.what(), c.message);
      }
    }
  }
  EXPECT_TRUE(stand_ins.collected_now().empty());
  EXPECT_TRUE(fake.server.requests_to("/repos/acme/api").empty());
}

// The queued road: Redis as cache and queue, a worker with two threads in this process.
class GithubCommitsQueueTest : public GithubCommitsTest {
 protected:
  void SetUp() override {
    GithubCommitsTest::SetUp();
    auto url = vaxo_test::redis_url();
    VAXO_REQUIRE_SERVICE(url, "Redis");
    redis_url_ = *url;
    prefix_ = "gh17-commits:" + vaxo_core::uuid4();
    cache = std::make_shared<vaxo_core::RedisCacheService>(redis_url_, prefix_ + ":cache:");
  }

  void start_worker(double wait_seconds = 30) {
    vaxo_tasks::TaskQueueOptions o;
    o.redis_url = redis_url_;
    o.prefix = prefix_ + ":tasks";
    o.wait_seconds = wait_seconds;
    make_app(o);
    worker_ = std::make_unique<vaxo_tasks::Worker>(*app, vaxo_tasks::WorkerOptions{.concurrency = 2, .name = ""});
    worker_->start();
    vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      auto r = c.checked({"PUBSUB", "NUMSUB", o.prefix + ":control"});
      if (r.size() == 2 && r.at(1)->integer >= 1) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker did not start";
      std::this_thread::sleep_for(20ms);
    }
  }

  void TearDown() override {
    if (worker_) {
      worker_->stop();
      worker_->join();
    }
    if (redis_url_.empty()) return;
    vaxo_test::delete_redis_keys(redis_url_, prefix_);
  }

  std::string redis_url_;
  std::string prefix_;
  std::unique_ptr<vaxo_tasks::Worker> worker_;
};

TEST_F(GithubCommitsQueueTest, WaitingCallerGetsTheMergeJobsResult) {
  start_worker();
  auto o = options({"acme/api", "acme/web"});
  o.author = "ann";
  o.since = "2024-01-01T00:00:00+02:00";
  o.waiting = true;

  auto [result, errors] = search(o);

  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(result["repositories"], Json({"acme/api", "acme/web"}));
  EXPECT_EQ(result["commits"], commits_of({"acme/api", "acme/web"}));
  auto collected = stand_ins.collected_now();
  EXPECT_EQ(std::set<std::string>(collected.begin(), collected.end()), (std::set<std::string>{"acme/api", "acme/web"}));
  // The jobs stored under the keys the request reads: the filters crossed the queue unchanged.
  o.waiting = false;
  EXPECT_EQ(search(o).first, result);
}

// On a worker too: one collection job per repository, its commits or its error at every place.
TEST_F(GithubCommitsQueueTest, RepositoryNamedManyTimesIsCollectedByOneJob) {
  stand_ins.failures["acme/broken"] = "pull requests cannot be read";
  start_worker();
  std::vector<std::string> named;
  for (int i = 0; i < 300; ++i) named.push_back(i % 3 == 0 ? "acme/broken" : i % 3 == 1 ? "acme/api" : "ACME/API");
  auto o = options(named);
  o.waiting = true;
  auto [result, errors] = search(o);

  EXPECT_EQ(fake.server.request_count(), 3u);
  const auto collected = stand_ins.collected_now();
  EXPECT_EQ(std::count(collected.begin(), collected.end(), "acme/api"), 1);
  EXPECT_EQ(std::count(collected.begin(), collected.end(), "acme/broken"), 4);
  EXPECT_EQ(result["repositories"].size(), 300u);
  EXPECT_EQ(result["commits"].size(), 400u);
  ASSERT_EQ(errors.size(), 100u);
  EXPECT_EQ(errors[0], "Error processing repository acme/broken: pull requests cannot be read");
}

TEST_F(GithubCommitsQueueTest, CallbackUrlsTurnWaitingOffAndTheMergeJobDelivers) {
  start_worker();
  auto o = options({"acme/api", "acme/web"});
  o.waiting = true;
  o.callback_urls = {fake.server.url("/hook")};

  auto [answer, errors] = search(o);

  EXPECT_EQ(answer, processing_map({"acme/api", "acme/web"}));
  EXPECT_TRUE(errors.empty());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fake.server.requests_to("/hook").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The request hands its deliveries to the callback sender.
  ASSERT_TRUE(common::wait_for_background_callbacks(std::chrono::seconds(30)));
  const auto hooks = fake.server.requests_to("/hook");
  ASSERT_EQ(hooks.size(), 1u);
  const Json delivered = hooks[0].json()["data"];
  EXPECT_EQ(delivered[0]["commits"], commits_of({"acme/api", "acme/web"}));
  EXPECT_EQ(delivered[1], Json::array());
  EXPECT_TRUE(common::get_callback_urls(*cache, github::utils::generate_search_commit_key({"acme/api", "acme/web"}, {}))
                  .empty());
}

TEST_F(GithubCommitsQueueTest, WaitingEndsWith504AfterTheWaitBound) {
  stand_ins.delay = 3s;
  start_worker(1);
  auto o = options({"acme/api"});
  o.waiting = true;
  const auto start = std::chrono::steady_clock::now();
  try {
    search(o);
    FAIL() << "the wait must end";
  } catch (const vaxo_tasks::TaskTimeoutError& error) {
    EXPECT_EQ(error.status_code(), 504);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// As in the request, a repository whose job fails for good is an error beside the others'
// commits, and the credential is removed once the merge has run.
TEST_F(GithubCommitsQueueTest, JobFailingForGoodIsItsRepositorysErrorAsInTheRequest) {
  stand_ins.failures["acme/broken"] = "pull requests cannot be read";
  start_worker();
  auto o = options({"acme/api", "acme/broken"});
  o.waiting = true;

  auto [result, errors] = search(o);

  EXPECT_EQ(errors, std::vector<std::string>{"Error processing repository acme/broken: pull requests cannot be read"});
  EXPECT_EQ(result["commits"], commits_of({"acme/api"}));
  const std::string credential = github::auth_cache_key(*stand_ins.context_ids.begin());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (cache->get(credential) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(cache->get(credential));
}

TEST(GithubCommitTaskArgsTest, FiltersCrossTheQueueUnchanged) {
  entities::SearchFilters filters;
  filters.author = "ann";
  filters.since_date = vaxo_core::parse_iso8601("2024-01-01T23:30:00-05:00");  // another day in UTC
  filters.until_date = vaxo_core::parse_iso8601("2024-02-01T10:00:00");        // naive stays naive
  filters.fields = std::vector<std::string>{"sha", "author_name"};

  const auto job = tasks::get_all_pr_commits_task_signature("ctx", "acme/api", filters);
  const auto back = tasks::PrCommitsTaskArgs::from_json(vaxo_core::Json::parse(job.args.dump()));
  EXPECT_EQ(back.filters, filters);
  EXPECT_EQ((entities::CommitSearchContext{back.repository, back.filters}.cache_key()),
            (entities::CommitSearchContext{"acme/api", filters}.cache_key()));

  const auto merge = tasks::handle_chord_result_signature({"acme/api", "acme/web"}, filters, true, 5);
  const auto merged = tasks::ChordResultArgs::from_json(vaxo_core::Json::parse(merge.args.dump()));
  EXPECT_EQ(github::utils::generate_search_commit_key(merged.resolved_repos, merged.filters),
            github::utils::generate_search_commit_key({"acme/api", "acme/web"}, filters));
  EXPECT_TRUE(merged.summarize);

  for (const Json& bad : {Json::array(), Json::array({1, "acme/api", Json::object()}), Json::object()}) {
    EXPECT_THROW(tasks::PrCommitsTaskArgs::from_json(bad), std::invalid_argument) << bad.dump();
  }
}

}  // namespace
