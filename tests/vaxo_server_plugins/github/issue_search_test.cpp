// The issue search over many repositories, request side: its cache keys, the field and
// repository resolution, the parameters handed to the jobs, and each road (everything cached,
// queued for a worker with and without waiting, callback URLs, no worker, failures and the wait
// bound) with stand-in jobs registered under the real names. Redis is the cache and the queue
// where the road needs it, with a worker thread in this process.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_github.h"
#include "support/services.h"
#include "support/task_worker.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/credential_watch.h"
#include "vaxo_server_plugins/github/helper/issue_search.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_tasks/worker.h"

namespace {

using namespace std::chrono_literals;
using vaxo_core::Json;
using vaxo_server_plugins::auth::BearerTokenAuthentication;
using vaxo_server_plugins::github::tasks::IssueFields;
using vaxo_server_plugins::github::tasks::IssueOrderBy;
using vaxo_server_plugins::github::tasks::IssueState;
namespace helper = vaxo_server_plugins::github::helper;
namespace tasks = vaxo_server_plugins::github::tasks;
using Direction = helper::model::Direction;

std::string unique_suffix() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

// The caller's part of every credential key of the issue search: one key per search follows it.
std::string auth_key_prefix_of(const std::string& token) {
  return vaxo_core::CacheService::build_key("github::issues", "search_issue_auth", vaxo_core::sha512_hex(token)) + ":";
}

Json issue(const std::string& repository, int number) {
  return {{"repository", repository}, {"number", number}, {"title", "Issue " + std::to_string(number)}};
}

// ---- keys -----------------------------------------------------------------------------------

TEST(IssueSearchKeysTest, IssueKeyDependsOnlyOnTheNormalisedParameters) {
  const Json base = {{"since", "2024-05-01T00:00:00"}, {"state", "open"}, {"sort", "updated"},
                     {"direction", "desc"}, {"labels", {"bug"}}};
  const auto key = tasks::create_search_issue_key("digest", "acme/api", base);

  // The digest is taken over the exact one-line text, the date-time in its "YYYY-MM-DD HH:MM:SS"
  // form, sort and direction normalised in place, "until" gone.
  const std::string text =
      R"({"since": "2024-05-01 00:00:00", "state": "open", "sort": "created", "direction": "asc", "labels": ["bug"]})";
  EXPECT_EQ(key, vaxo_core::CacheService::build_key("github::issues", "search_issue_repo_issue", "digest", "acme/api",
                                                    vaxo_core::sha512_hex(text)));

  struct Case {
    const char* name;
    Json parameters;
    bool same;
  };
  const Case cases[] = {
      {"until added", Json{{"since", "2024-05-01T00:00:00"}, {"until", "2024-06-01T00:00:00"}, {"state", "open"},
                           {"sort", "updated"}, {"direction", "desc"}, {"labels", {"bug"}}}, true},
      {"other sort and direction", Json{{"since", "2024-05-01"}, {"state", "open"}, {"sort", "comments"},
                                        {"direction", "asc"}, {"labels", {"bug"}}}, true},
      {"other since", Json{{"since", "2024-05-02T00:00:00"}, {"state", "open"}, {"sort", "updated"},
                           {"direction", "desc"}, {"labels", {"bug"}}}, false},
      {"other state", Json{{"since", "2024-05-01T00:00:00"}, {"state", "all"}, {"sort", "updated"},
                           {"direction", "desc"}, {"labels", {"bug"}}}, false},
      {"milestone added", Json{{"since", "2024-05-01T00:00:00"}, {"state", "open"}, {"sort", "updated"},
                               {"direction", "desc"}, {"labels", {"bug"}}, {"milestone", 3}}, false},
      {"same entries in another order", Json{{"state", "open"}, {"since", "2024-05-01T00:00:00"}, {"sort", "updated"},
                                             {"direction", "desc"}, {"labels", {"bug"}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tasks::create_search_issue_key("digest", "acme/api", c.parameters) == key, c.same) << c.name;
  }
  EXPECT_NE(tasks::create_search_issue_key("other-digest", "acme/api", base), key);
  EXPECT_NE(tasks::create_search_issue_key("digest", "acme/web", base), key);
  // The caller's map is left as it was.
  EXPECT_EQ(base.at("sort"), "updated");
}

TEST(IssueSearchKeysTest, DigestTextEscapesNonAsciiAndKeepsZonesAndFractions) {
  const Json parameters = {{"since", "2024-05-01T08:30:00.250000+02:00"}, {"labels", {"b\xC3\xBCg"}}};
  const std::string text =
      R"({"since": "2024-05-01 08:30:00.250000+02:00", "labels": ["b\u00fcg"], "sort": "created", "direction": "asc"})";
  EXPECT_EQ(tasks::create_search_issue_key("d", "acme/api", parameters),
            vaxo_core::CacheService::build_key("github::issues", "search_issue_repo_issue", "d", "acme/api",
                                               vaxo_core::sha512_hex(text)));
  EXPECT_EQ(tasks::create_search_issue_project_details_key("d", "acme/api"),
            vaxo_core::CacheService::build_key("github::issues", "search_issue_repo_project_details", "d", "acme/api"));
}

TEST(IssueSearchKeysTest, JobArgumentsAreArraysInParameterOrder) {
  const auto fetch = tasks::fetch_repo_issues_data_signature("auth", "digest", "acme/api", Json{{"state", "open"}});
  EXPECT_EQ(fetch.task, "vaxo_server_plugins.github.tasks.search_issues_task.fetch_repo_issues_data");
  EXPECT_EQ(fetch.args, Json::parse(R"(["auth", "digest", "acme/api", {"state": "open"}, false])"));

  const auto merge = tasks::process_repo_issues_signature({IssueFields::TITLE, IssueFields::COMMENTS}, Json::object(), true);
  EXPECT_EQ(merge.task, "vaxo_server_plugins.github.tasks.search_issues_task.process_repo_issues");
  EXPECT_EQ(merge.args, Json::parse(R"([["title", "comments"], {}, true, null])"));
  // The default field list lists ASSIGNEES before ASSIGNEE, unlike the declaration.
  EXPECT_EQ(tasks::CORE_FIELDS[10], IssueFields::ASSIGNEES);
  EXPECT_EQ(tasks::CORE_FIELDS[11], IssueFields::ASSIGNEE);
}

// ---- resolution -----------------------------------------------------------------------------

TEST(IssueSearchResolutionTest, FieldsDefaultToCoreFieldsAndAlwaysCarryUrl) {
  using F = IssueFields;
  const std::vector<F> core(tasks::CORE_FIELDS.begin(), tasks::CORE_FIELDS.end());
  struct Case {
    std::optional<std::vector<F>> given;
    std::vector<F> expected;
  };
  const Case cases[] = {
      {std::nullopt, core},
      {std::vector<F>{}, core},
      {std::vector<F>{F::TITLE, F::CREATOR}, {F::TITLE, F::CREATOR, F::URL}},
      {std::vector<F>{F::URL, F::TITLE, F::TITLE}, {F::URL, F::TITLE, F::TITLE}},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::_resolve_search_issues_fields(c.given), c.expected);
}

TEST(IssueSearchResolutionTest, RepositoriesNamedOrListedFromTheDefaultOrganisation) {
  vaxo_test::github::FakeGithub github;
  const vaxo_server_plugins::github::client::GithubRestClient client("gh-token");

  // Named repositories are made full without asking GitHub; the wildcard is handed on as written.
  EXPECT_EQ(helper::_resolve_search_issues_repositories(client, std::vector<std::string>{"api", "acme/web", "VAXO-ADMIN/*"}),
            (std::vector<std::string>{"VAXO-ADMIN/api", "acme/web", "VAXO-ADMIN/*"}));
  EXPECT_EQ(github.server.request_count(), 0u);

  github.server.on("GET", "/orgs/VAXO-ADMIN", vaxo_test::FakeResponse::json({{"login", "VAXO-ADMIN"}}));
  github.server.on("GET", "/orgs/VAXO-ADMIN/repos",
                   vaxo_test::FakeResponse::json(Json::array({{{"full_name", "VAXO-ADMIN/api"}, {"name", "api"}},
                                                              {{"full_name", "VAXO-ADMIN/web"}, {"name", "web"}}})));
  EXPECT_EQ(helper::_resolve_search_issues_repositories(client),
            (std::vector<std::string>{"VAXO-ADMIN/api", "VAXO-ADMIN/web"}));

  const auto refused = [&](const std::optional<std::vector<std::string>>& names) {
    try {
      helper::_resolve_search_issues_repositories(client, names);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what()) == "No repositories specified or could be resolved";
    }
    return false;
  };
  EXPECT_TRUE(refused(std::vector<std::string>{}));
  github.server.on("GET", "/orgs/VAXO-ADMIN/repos", vaxo_test::FakeResponse::json(Json::array()));
  EXPECT_TRUE(refused(std::nullopt));
  github.server.on("GET", "/orgs/VAXO-ADMIN", vaxo_test::FakeResponse::json({{"message", "Not Found"}}, 404));
  EXPECT_TRUE(refused(std::nullopt));
}

// ---- the roads ------------------------------------------------------------------------------

// Stand-in jobs under the real names and argument shapes. The fetch reads the stored credential
// as the real job does, caches the repository's issues (from `issues_by_repository`) under the
// real key and answers the fetch result; the merge joins the issues. Both record what they got.
struct StandInJobs {
  explicit StandInJobs(vaxo_tasks::TaskRegistry& registry) {
    registry.add(tasks::kFetchRepoIssuesDataTask, [this](vaxo_tasks::TaskContext& ctx, const Json& args) {
      const std::string token = helper::read_job_credential(ctx.app, *ctx.app.cache_service, args.at(0));
      {
        std::lock_guard lock(mutex);
        fetches.push_back(args);
        tokens.push_back(token);
      }
      if (!fetch_error.empty()) throw std::runtime_error(fetch_error);
      const std::string repository = args.at(2);
      const Json issues = issues_by_repository.value(repository, Json::array());
      auto& cache = *ctx.app.cache_service;
      cache.set(tasks::create_search_issue_key(args.at(1).get<std::string>(), repository, args.at(3)),
                vaxo_server_plugins::common::serialize_cache_data(issues), 3600);
      if (args.at(4).get<bool>()) {
        cache.set(tasks::create_search_issue_project_details_key(args.at(1).get<std::string>(), repository), "{}", 3600);
      }
      return Json::array({repository, issues, Json::object(), nullptr});
    });
    registry.add(tasks::kProcessRepoIssuesTask, [this](vaxo_tasks::TaskContext&, const Json& args) {
      {
        std::unique_lock lock(mutex);
        merges.push_back(args);
        merge_threads.push_back(std::this_thread::get_id());
        released.wait_for(lock, 60s, [this] { return !hold_merge; });  // bounded: a wrong road never hangs
      }
      Json data = Json::array();
      Json repositories = Json::array();
      for (const auto& result : args.at(0)) {
        repositories.push_back(result.at(0));
        for (const auto& item : result.at(1)) data.push_back(item);
      }
      const auto total = data.size();
      return Json{{"data", std::move(data)},
                  {"meta", {{"repositories", std::move(repositories)}, {"total", total}, {"errors", Json::array()}}}};
    });
  }

  void release_merge() {
    {
      std::lock_guard lock(mutex);
      hold_merge = false;
    }
    released.notify_all();
  }
  std::size_t merge_count() {
    std::lock_guard lock(mutex);
    return merges.size();
  }

  Json issues_by_repository = Json::object();
  std::string fetch_error;
  bool hold_merge = false;
  std::mutex mutex;
  std::condition_variable released;
  std::vector<Json> fetches;
  std::vector<std::string> tokens;
  std::vector<Json> merges;
  std::vector<std::thread::id> merge_threads;
};

// A task application of this process over `cache`, with the real encryption manager and the
// stand-in jobs; `redis_url` gives it a queue of its own.
class SearchRoad {
 public:
  SearchRoad(std::shared_ptr<vaxo_core::CacheService> inner, std::optional<std::string> redis_url,
             double wait_seconds = 30)
      : cache(std::make_shared<vaxo_test::github::CredentialWatchingCache>(std::move(inner), "search_issue_auth")) {
    vaxo_tasks::TaskQueueOptions options;
    options.redis_url = std::move(redis_url);
    options.prefix = "gh17-isearch:tasks:" + unique_suffix();
    options.wait_seconds = wait_seconds;
    app = std::make_shared<vaxo_tasks::TaskApp>(options, this->cache, std::make_shared<vaxo_core::ConfigService>(),
                                                registry);
    app->encryption_manager = std::make_shared<vaxo_core::EncryptionManager>(
        vaxo_core::EncryptionManager::from_key(std::string(vaxo_core::EncryptionManager::kKeySize, 'k')));
    vaxo_tasks::set_current_app(app);
  }
  ~SearchRoad() {
    jobs.release_merge();
    if (worker) {
      worker->stop();
      worker->join();
    }
    vaxo_tasks::set_current_app(nullptr);
  }
  SearchRoad(const SearchRoad&) = delete;
  SearchRoad& operator=(const SearchRoad&) = delete;

  void start_worker() {
    worker = vaxo_test::start_worker(*app, 2);
  }

  std::shared_ptr<vaxo_test::github::CredentialWatchingCache> cache;
  vaxo_tasks::TaskRegistry registry;
  StandInJobs jobs{registry};
  std::shared_ptr<vaxo_tasks::TaskApp> app;
  std::unique_ptr<vaxo_tasks::Worker> worker;
};

std::shared_ptr<vaxo_core::CacheService> redis_cache(const std::string& url) {
  return std::make_shared<vaxo_core::RedisCacheService>(url, "gh17-isearch:" + unique_suffix() + ":");
}

helper::SearchIssuesOptions named(std::vector<std::string> repositories) {
  helper::SearchIssuesOptions options;
  options.repositories = std::move(repositories);
  options.fields = std::vector<IssueFields>{IssueFields::TITLE};
  return options;
}

std::vector<std::string> fetched_repositories(const StandInJobs& jobs) {
  std::vector<std::string> out;
  for (const auto& args : jobs.fetches) out.push_back(args.at(2));
  return out;
}

Json data_of(const std::optional<std::pair<Json, Json>>& answer) { return answer ? answer->first : Json(nullptr); }

}  // namespace

// The road without Redis: in-process cache, no worker.
TEST(IssueSearchInRequestTest, JobsRunInTheRequestAndTheirEntriesServeLaterSearches) {
  SearchRoad road(std::make_shared<vaxo_core::InProcessCacheService>(), std::nullopt);
  road.jobs.issues_by_repository = {{"VAXO-ADMIN/api", {issue("VAXO-ADMIN/api", 1)}}, {"acme/web", Json::array()}};
  const BearerTokenAuthentication caller("tok-1");

  auto options = named({"api", "acme/web"});
  options.since = "2024-05-01";
  options.state = IssueState::OPEN;
  options.creator = "";
  options.labels = std::vector<std::string>{};
  options.waiting = false;  // no worker: answered whatever `waiting` says
  const auto first = helper::search_issues(caller, *road.cache, options);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, Json::array({issue("VAXO-ADMIN/api", 1)}));
  EXPECT_EQ(first->second.at("repositories"), Json::array({"VAXO-ADMIN/api", "acme/web"}));

  // Parameters in their order, absent ones left out, "" and [] kept, a bare date as midnight,
  // sort and direction defaulted; no Project details without that field.
  const Json query = Json::parse(
      R"({"since": "2024-05-01T00:00:00", "state": "open", "creator": "", "sort": "updated", "direction": "desc", "labels": []})");
  ASSERT_EQ(road.jobs.fetches.size(), 2u);
  EXPECT_EQ(fetched_repositories(road.jobs), (std::vector<std::string>{"VAXO-ADMIN/api", "acme/web"}));
  const std::string digest = vaxo_core::sha512_hex("tok-1");
  const auto credentials = road.cache->written();
  ASSERT_EQ(credentials.size(), 1u);
  const auto& [credential_key, stored] = *credentials.begin();
  EXPECT_EQ(credential_key.rfind(auth_key_prefix_of("tok-1"), 0), 0u) << credential_key;
  EXPECT_EQ(road.jobs.fetches[0], Json::array({credential_key, digest, "VAXO-ADMIN/api", query, false}));
  EXPECT_EQ(road.jobs.tokens, (std::vector<std::string>{"tok-1", "tok-1"}));
  EXPECT_EQ(road.jobs.merges.at(0).at(1), Json::array({"title", "url"}));
  EXPECT_EQ(road.jobs.merges.at(0).at(2), query);
  EXPECT_EQ(road.jobs.merges.at(0).at(4), nullptr);
  // The credential was kept encrypted, never in the clear, and is gone with the search.
  EXPECT_EQ(stored.find("tok-1"), std::string::npos);
  EXPECT_EQ(road.app->encryption_manager->decrypt(stored), "tok-1");
  EXPECT_TRUE(road.cache->left().empty());

  // Only sort, direction and the upper bound differ: answered from the entries the jobs left,
  // with no job and no credential written.
  options.sort = IssueOrderBy::CREATED;
  options.direction = Direction::ASC;
  options.until = "2024-06-30";
  const auto cached = helper::search_issues(caller, *road.cache, options);
  EXPECT_EQ(data_of(cached), Json::array({issue("VAXO-ADMIN/api", 1)}));
  EXPECT_EQ(road.jobs.fetches.size(), 2u);
  EXPECT_EQ(road.cache->written().size(), 1u);
  EXPECT_EQ(road.jobs.merges.back().at(0),
            Json::parse(R"([["VAXO-ADMIN/api", [{"repository": "VAXO-ADMIN/api", "number": 1, "title": "Issue 1"}], {}, null],
                            ["acme/web", [], {}, null]])"));

  // Another caller never shares the entries.
  EXPECT_TRUE(helper::search_issues(BearerTokenAuthentication("tok-2"), *road.cache, options));
  EXPECT_EQ(road.jobs.fetches.size(), 4u);
  EXPECT_EQ(road.jobs.tokens.back(), "tok-2");
}

TEST(IssueSearchInRequestTest, ProjectDetailsAreNeededOnlyWhenTheFieldIsAsked) {
  SearchRoad road(std::make_shared<vaxo_core::InProcessCacheService>(), std::nullopt);
  const BearerTokenAuthentication caller("tok-1");
  auto options = named({"acme/api"});
  ASSERT_TRUE(helper::search_issues(caller, *road.cache, options));  // fills the issue entry only
  ASSERT_EQ(road.jobs.fetches.size(), 1u);

  // No fields: CORE_FIELDS, which ask for Project details; the issue entry alone is not enough.
  options.fields = std::nullopt;
  ASSERT_TRUE(helper::search_issues(caller, *road.cache, options));
  ASSERT_EQ(road.jobs.fetches.size(), 2u);
  EXPECT_EQ(road.jobs.fetches[1].at(4), true);
  EXPECT_EQ(road.jobs.merges.back().at(1).size(), 15u);

  // Now both entries are there.
  ASSERT_TRUE(helper::search_issues(caller, *road.cache, options));
  EXPECT_EQ(road.jobs.fetches.size(), 2u);
}

TEST(IssueSearchInRequestTest, BadArgumentsAreRefusedBeforeAnythingIsStoredOrStarted) {
  SearchRoad road(std::make_shared<vaxo_core::InProcessCacheService>(), std::nullopt);
  const BearerTokenAuthentication caller("tok-1");
  auto bad_date = named({"acme/api"});
  bad_date.until = "last tuesday";
  EXPECT_THROW(helper::search_issues(caller, *road.cache, bad_date), std::invalid_argument);
  try {
    helper::search_issues(caller, *road.cache, named({}));
    ADD_FAILURE() << "an empty repository list was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No repositories specified or could be resolved");
  }
  EXPECT_TRUE(road.cache->written().empty());
  EXPECT_TRUE(road.jobs.fetches.empty());
  EXPECT_TRUE(road.jobs.merges.empty());
}

// ---- queued for a worker (Redis as cache and queue) -------------------------------------------

class IssueSearchQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto url = vaxo_test::redis_url();
    VAXO_REQUIRE_SERVICE(url, "Redis");
    redis = *url;
  }
  std::string redis;
  const BearerTokenAuthentication caller{"tok-q"};
};

TEST_F(IssueSearchQueueTest, WaitingCallerGetsTheWorkersAnswerAndLaterSearchesTheCache) {
  SearchRoad road(redis_cache(redis), redis);
  ASSERT_NO_FATAL_FAILURE(road.start_worker());
  road.jobs.issues_by_repository = {{"acme/api", {issue("acme/api", 7)}}, {"acme/web", {issue("acme/web", 8)}}};

  auto options = named({"acme/api"});
  options.waiting = true;
  EXPECT_EQ(data_of(helper::search_issues(caller, *road.cache, options)), Json::array({issue("acme/api", 7)}));
  ASSERT_EQ(road.jobs.merge_threads.size(), 1u);
  EXPECT_NE(road.jobs.merge_threads[0], std::this_thread::get_id());
  EXPECT_EQ(road.jobs.tokens, std::vector<std::string>{"tok-q"});

  // One repository of two is cached: the jobs run for both.
  options.repositories = std::vector<std::string>{"acme/api", "acme/web"};
  EXPECT_EQ(data_of(helper::search_issues(caller, *road.cache, options)),
            Json::array({issue("acme/api", 7), issue("acme/web", 8)}));
  // The worker runs the two fetch jobs at once, so they are recorded in either order.
  auto fetched = fetched_repositories(road.jobs);
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"acme/api", "acme/api", "acme/web"}));

  // Each queued search's credential was its own, removed once its jobs ended.
  EXPECT_EQ(road.cache->written().size(), 2u);
  EXPECT_TRUE(road.cache->left().empty());

  // All cached: the merge runs in the request, even when the caller does not wait and has
  // callback URLs (the merge gets them), and no credential is written.
  options.waiting = std::nullopt;
  options.callback_urls = std::vector<std::string>{"http://127.0.0.1:9/hook"};
  EXPECT_EQ(data_of(helper::search_issues(caller, *road.cache, options)),
            Json::array({issue("acme/api", 7), issue("acme/web", 8)}));
  EXPECT_EQ(road.jobs.merge_threads.back(), std::this_thread::get_id());
  EXPECT_EQ(road.jobs.merges.back().at(4), Json::array({"http://127.0.0.1:9/hook"}));
  EXPECT_EQ(road.jobs.fetches.size(), 3u);
  EXPECT_EQ(road.cache->written().size(), 2u);
}

TEST_F(IssueSearchQueueTest, CallerThatDoesNotWaitGetsNoneWhileTheJobsRunOn) {
  SearchRoad road(redis_cache(redis), redis);
  ASSERT_NO_FATAL_FAILURE(road.start_worker());
  struct Case {
    const char* name;
    std::optional<bool> waiting;
    std::optional<std::vector<std::string>> callback_urls;
  };
  const Case cases[] = {
      {"waiting absent", std::nullopt, std::nullopt},
      {"waiting false", false, std::nullopt},
      {"callback URLs turn waiting off", true, std::vector<std::string>{"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"}},
  };
  for (const auto& c : cases) {
    auto options = named({"acme/" + unique_suffix()});  // never cached
    options.waiting = c.waiting;
    options.callback_urls = c.callback_urls;
    const auto merges_before = road.jobs.merge_count();
    EXPECT_FALSE(helper::search_issues(caller, *road.cache, options)) << c.name;
    for (int i = 0; i < 200 && road.jobs.merge_count() == merges_before; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(road.jobs.merge_count(), merges_before + 1) << c.name;
    std::lock_guard lock(road.jobs.mutex);
    EXPECT_EQ(road.jobs.merges.back().at(4), c.callback_urls ? Json(*c.callback_urls) : Json(nullptr)) << c.name;
  }
}

TEST_F(IssueSearchQueueTest, WaitEndsAfterTheWaitSettingWith504) {
  SearchRoad road(redis_cache(redis), redis, /*wait_seconds=*/1);
  ASSERT_NO_FATAL_FAILURE(road.start_worker());
  road.jobs.hold_merge = true;  // the merge does not finish while the caller waits
  auto options = named({"acme/api"});
  options.waiting = true;
  const auto started = std::chrono::steady_clock::now();
  try {
    helper::search_issues(caller, *road.cache, options);
    ADD_FAILURE() << "the wait did not end";
  } catch (const vaxo_tasks::TaskTimeoutError& e) {
    EXPECT_EQ(e.status_code(), 504);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// A worker answers the ping but none takes the jobs before the wait ends (every thread busy):
// the caller gets 504, and a worker that comes later runs nothing of that search, whose
// credential is gone at once and stays gone; nothing of the search stays queued.
TEST_F(IssueSearchQueueTest, SearchGivenUpAt504NeverRunsLaterAndLeavesNoCredential) {
  SearchRoad road(redis_cache(redis), redis, /*wait_seconds=*/0.5);
  auto options = named({"acme/api", "acme/web"});
  options.waiting = true;
  {
    const vaxo_test::PingOnlyWorker busy(*road.app);
    try {
      helper::search_issues(caller, *road.cache, options);
      ADD_FAILURE() << "the wait did not end";
    } catch (const vaxo_tasks::TaskTimeoutError& e) {
      EXPECT_EQ(e.status_code(), 504);
    }
  }
  ASSERT_EQ(road.cache->written().size(), 1u);
  const std::string credential_key = road.cache->written().begin()->first;
  EXPECT_FALSE(road.cache->get(credential_key));

  ASSERT_NO_FATAL_FAILURE(road.start_worker());
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis));
  const std::string stream = road.app->options().prefix + ":queue";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c.checked({"XLEN", stream}).integer() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.checked({"XLEN", stream}).integer(), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(road.jobs.fetches.empty()) << "a fetch job of the given-up search ran";
  EXPECT_EQ(road.jobs.merge_count(), 0u);
  EXPECT_FALSE(road.cache->get(credential_key));
  EXPECT_EQ(c.checked({"ZCARD", road.app->options().prefix + ":leases"}).integer(), 0);
}

TEST_F(IssueSearchQueueTest, FailedJobFailsTheCallerWithItsMessageOnBothRoads) {
  struct Case {
    const char* name;
    bool queued;
  };
  for (const auto& c : {Case{"queued, waiting", true}, Case{"in the request", false}}) {
    SearchRoad road(c.queued ? redis_cache(redis) : std::make_shared<vaxo_core::InProcessCacheService>(),
                    c.queued ? std::optional<std::string>(redis) : std::nullopt);
    if (c.queued) {
      ASSERT_NO_FATAL_FAILURE(road.start_worker());
    }
    road.jobs.fetch_error = "Bad credentials for acme/api";
    auto options = named({"acme/api"});
    options.waiting = true;
    try {
      helper::search_issues(caller, *road.cache, options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const vaxo_tasks::TaskFailedError& e) {
      EXPECT_NE(std::string(e.what()).find("Bad credentials for acme/api"), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(road.jobs.merge_count(), 0u) << c.name;
  }
}
