// The project-item listing: the GraphQL walk and its cache entry, a walk cut short, and the
// request side on its roads: cached, queued for an in-process worker on Redis, and in the
// request.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_github.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "support/task_worker.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_server_plugins/github/credential_watch.h"
#include "vaxo_server_plugins/github/helper/projects.h"
#include "vaxo_server_plugins/github/tasks/get_list_project_items_task.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"
#include "vaxo_tasks/worker.h"

namespace {

using namespace std::chrono_literals;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::Json;
namespace gh = vaxo_server_plugins::github;
namespace tasks = gh::tasks;
using gh::entities::ProjectItem;

// The fetch tests hand this key straight to the walk, so its last part can be a plain word; the
// listing tests build theirs with key(), which ends in a real digest.
const std::string kKey = "github::projects:item:acme:7:digest";

Json items_answer(Json nodes, bool has_next, Json end_cursor) {
  return {{"data",
           {{"organization",
             {{"projectV2",
               {{"items",
                 {{"pageInfo", {{"hasNextPage", has_next}, {"endCursor", std::move(end_cursor)}}},
                  {"nodes", std::move(nodes)}}}}}}}}}};
}

// GetProjectItems over `total` items, 100 a page; the page after cursor "c-K" is page K (from
// 0). Page `failing` answers 502 without a result.
vaxo_test::FakeHandler item_pages(int total, int failing = -1) {
  // Both numbers are captured by value because the server calls the handler long after item_pages
  // has returned.
  return [total, failing](const RecordedRequest& request) {
    const Json cursor = request.json()["variables"]["cursor"];
    // A null cursor is the first request, page 0; otherwise substr(2) drops the "c-", so "c-2"
    // gives page 2. The default `failing` of -1 matches no page.
    const int page = cursor.is_null() ? 0 : std::stoi(cursor.get<std::string>().substr(2));
    if (page == failing) return FakeResponse::text("bad gateway", 502);
    Json nodes = Json::array();
    // Item numbers start at 1. With a total of 101, page 1 runs from 101 to min(101, 200) and
    // holds one node; with a total of 0 the loop makes none and page 0 is an empty list.
    for (int n = page * 100 + 1; n <= std::min(total, (page + 1) * 100); ++n) {
      nodes.push_back(vaxo_test::github::project_item_node(n));
    }
    // The comparison is strict, so a total of exactly 100 ends after page 0 (100 < 100 is false),
    // while 101 announces page 1 with the cursor "c-1". The last page carries a null cursor.
    const bool next = (page + 1) * 100 < total;
    return FakeResponse::json(items_answer(std::move(nodes), next, next ? Json("c-" + std::to_string(page + 1)) : Json()));
  };
}

std::vector<std::string> ids_of(const std::vector<ProjectItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

// Both ends are included, and a `to` below `from` gives an empty list, which is what the case with
// no items expects from expected_ids(1, 0).
std::vector<std::string> expected_ids(int from, int to) {
  std::vector<std::string> ids;
  for (int n = from; n <= to; ++n) ids.push_back("PVTI_" + std::to_string(n));
  return ids;
}

TEST(GithubProjectItemsFetchTest, WalksPagesOf100ThenAnswersFromTheCache) {
  const struct {
    // The totals sit around the page size: 100 still fits one request, 101 needs a second for a
    // single item, and an empty project costs one request as well.
    int total;
    std::size_t requests;
  } cases[] = {{0, 1}, {100, 1}, {101, 2}, {250, 3}};
  for (const auto& c : cases) {
    // Server and cache are new for each case: all cases use kKey, so a list left by the case
    // before would answer instead of the walk.
    FakeGithub github;
    github.server.on("POST", "/graphql", item_pages(c.total));
    vaxo_core::InProcessCacheService cache;
    const auto walked = tasks::get_items_from_project_process("acme", 7, github.auth, cache, kKey);
    EXPECT_FALSE(walked.error) << c.total;
    EXPECT_EQ(ids_of(walked.items), expected_ids(1, c.total)) << c.total;
    const auto calls = github.graphql_calls();
    ASSERT_EQ(calls.size(), c.requests) << c.total;
    EXPECT_EQ(vaxo_test::github::operation_name(calls[0]), "GetProjectItems");
    // Comparing the dumped text checks the order of the variables too, and that the first request
    // sends the cursor as an explicit null instead of leaving it out.
    EXPECT_EQ(calls[0].json()["variables"].dump(), R"({"org":"acme","number":7,"cursor":null})");
    if (c.requests > 1) {
      EXPECT_EQ(calls[1].json()["variables"]["cursor"], "c-1");
    }

    // The whole list is cached; the next fetch makes no request and gives the same records.
    ASSERT_TRUE(cache.get(kKey)) << c.total;
    // This holds for the total of 0 as well: a cached empty list counts as an answer, not as a
    // missing entry, so the request count stays at 1.
    const auto cached = tasks::get_items_from_project_process("acme", 7, github.auth, cache, kKey);
    EXPECT_EQ(github.graphql_calls().size(), c.requests) << c.total;
    EXPECT_EQ(cached.items, walked.items) << c.total;
  }
}

TEST(GithubProjectItemsFetchTest, WalkCutShortIsReportedPartialAndNothingIsCached) {
  FakeGithub github;
  // Pages 0 and 1 succeed and the third request gets the 502, so the walk ends with 200 of the 250
  // items.
  github.server.on("POST", "/graphql", item_pages(250, 2));
  vaxo_core::InProcessCacheService cache;
  const auto fetch = tasks::get_items_from_project_process("acme", 7, github.auth, cache, kKey);
  EXPECT_EQ(ids_of(fetch.items), expected_ids(1, 200));
  ASSERT_TRUE(fetch.error);
  EXPECT_NE(fetch.error->find("Error retrieving items from project: GraphQL endpoint answered 502"), std::string::npos);
  // The error text is passed on to the caller in the answer's meta, so the token must not appear
  // in it.
  EXPECT_EQ(fetch.error->find("gh-token"), std::string::npos);
  // An entry written here would be served later as the whole list, with no sign that 50 items are
  // missing.
  EXPECT_FALSE(cache.get(kKey));

  // The error of the walk travels as the last argument and turns up in the meta as `partial` and
  // `error`. The total counts the items that were fetched, not those the project holds.
  const Json answer = tasks::process_items_from_project_request(fetch.items, {}, 1, 30, fetch.error);
  EXPECT_EQ(answer[1]["total"], 200);
  EXPECT_EQ(answer[1]["partial"], true);
  EXPECT_EQ(answer[1]["error"], *fetch.error);

  // The next fetch walks again from the first page.
  github.server.clear_requests();
  // The recorded requests were cleared first, so that at(0) below is the first call of the second
  // walk and not of the first one.
  github.server.on("POST", "/graphql", item_pages(250));
  const auto again = tasks::get_items_from_project_process("acme", 7, github.auth, cache, kKey);
  EXPECT_EQ(again.items.size(), 250u);
  EXPECT_TRUE(github.graphql_calls().at(0).json()["variables"]["cursor"].is_null());
}

TEST(GithubProjectItemsFetchTest, RepeatedCursorOrMissingConnectionFailsTheWalk) {
  FakeGithub github;
  vaxo_core::InProcessCacheService cache;
  const Json node = vaxo_test::github::project_item_node(1);
  // The server gives this same page to each request. The first call sends null and gets "same";
  // the second sends "same" and gets it again, which would go on forever if the walk did not
  // compare cursors.
  github.server.on("POST", "/graphql", FakeResponse::json(items_answer(Json::array({node}), true, "same")));
  // Unlike the page answering 502 above, this is thrown and not returned as a partial result, so
  // the caller gets no items at all.
  try {
    tasks::get_items_from_project_process("acme", 7, github.auth, cache, kKey);
    FAIL() << "a repeated cursor must fail the walk";
  } catch (const vaxo_core::VaxoException& error) {
    EXPECT_EQ(error.status_code(), 502);
    EXPECT_NE(std::string(error.what()).find("repeated the cursor"), std::string::npos);
  }
  EXPECT_EQ(github.graphql_calls().size(), 2u);
  EXPECT_FALSE(cache.get(kKey));

  // A project that comes back as null is an error. Taking it for a project without items would
  // cache an empty list under the key.
  github.server.on("POST", "/graphql", FakeResponse::json({{"data", {{"organization", {{"projectV2", nullptr}}}}}}));
  EXPECT_THROW(tasks::get_items_from_project_process("acme", 7, github.auth, cache, kKey), vaxo_core::VaxoException);
  EXPECT_FALSE(cache.get(kKey));
}

// ---- the request side ----------------------------------------------------------------------

class GithubProjectItemsListingTest : public ::testing::Test {
 protected:
  // Connects to Redis but does not make the app the current one, so a test begins on the
  // in-request road and moves to the queue when it calls start_worker(). The task goes into the
  // registry the app was made with, before a worker can run.
  void SetUp() override {
    vaxo_tasks::TaskQueueOptions options;
    options.wait_seconds = 30;
    auto made = vaxo_test::make_test_task_app(true, "prj-items", registry_, options);
    // The skip returns from SetUp, yet gtest still runs TearDown, with no worker and an empty
    // prefix_.
    if (!made) GTEST_SKIP() << "Redis not started (run scripts/test)";
    // watch_ and cache_ point to the same object: the listing works through cache_, and the tests
    // ask watch_ which "item_auth" entries were written and which are left.
    watch_ = std::make_shared<vaxo_test::github::CredentialWatchingCache>(made->cache, "item_auth");
    cache_ = watch_;
    app_ = made->app;
    redis_url_ = made->redis_url;
    prefix_ = made->prefix;
    tasks::register_get_list_project_items_tasks(registry_);
    github_.server.on("POST", "/callback", FakeResponse::json({{"ok", true}}));
  }

  void start_worker() {
    // Setting the current app is what makes the listing queue its job, so it belongs together with
    // starting the worker that will take the job.
    vaxo_tasks::set_current_app(app_);
    worker_ = vaxo_test::start_worker(*app_, 2);
  }

  // The order matters: the worker is joined before the keys are deleted, so a job still running
  // cannot write new ones afterwards. The current app is reset so that the next test starts
  // without one, and an empty prefix_ deletes nothing.
  void TearDown() override {
    worker_.reset();  // stops and joins
    vaxo_tasks::set_current_app(nullptr);
    if (!prefix_.empty()) vaxo_test::delete_redis_keys(redis_url_, prefix_);
  }

  // Must give the same key as the listing for organization "acme", project 7 and the fake's token;
  // the token enters as its SHA-512 digest, not as plain text.
  std::string key(const char* kind) const {
    return vaxo_core::CacheService::build_key("github::projects", kind, "acme", 7, vaxo_core::sha512_hex("gh-token"));
  }

  std::optional<std::pair<Json, Json>> list(gh::helper::GetItemsFromProjectOptions options) {
    return gh::helper::get_items_from_project("acme", 7, github_.auth, *cache_, options);
  }

  FakeGithub github_;
  // Declared before app_ and worker_, and so destroyed after them, since members go in reverse
  // order.
  vaxo_tasks::TaskRegistry registry_;
  std::shared_ptr<vaxo_test::github::CredentialWatchingCache> watch_;  // the listing's side of cache_
  std::shared_ptr<vaxo_core::CacheService> cache_;
  std::shared_ptr<vaxo_tasks::TaskApp> app_;
  std::unique_ptr<vaxo_tasks::Worker> worker_;
  std::string redis_url_, prefix_;
};

TEST_F(GithubProjectItemsListingTest, WorkerAndRequestRoadsGiveTheSameAnswerThenTheCacheServes) {
  github_.server.on("POST", "/graphql", item_pages(101));
  // Page 2 of 50 takes items 51 to 100 of the 101, a full page from the middle, so a difference in
  // paging between the two roads would show.
  const gh::helper::GetItemsFromProjectOptions options{.type_ = "issue", .page = 2, .per_page = 50, .waiting = true};

  // No task application: fetched and processed in the request, no credential stored.
  const auto in_request = list(options);
  ASSERT_TRUE(in_request);
  EXPECT_EQ(in_request->second["total"], 101);
  EXPECT_EQ(in_request->first.size(), 50u);
  EXPECT_TRUE(watch_->written().empty());
  EXPECT_EQ(github_.graphql_calls().size(), 2u);

  // A worker: the job fetches again (force_new) and its answer is the same.
  start_worker();
  auto forced = options;
  // The in-request call has already cached the list; without this flag the second call would be
  // answered from the cache and no job would run. The walk of two pages brings the request count
  // from 2 to 4.
  forced.force_new = true;
  const auto queued = list(forced);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->first, in_request->first);
  EXPECT_EQ(queued->second, in_request->second);
  EXPECT_EQ(github_.graphql_calls().size(), 4u);
  // The job's credential was kept encrypted under a key of this listing, and is gone with the job.
  const auto credentials = watch_->written();
  ASSERT_EQ(credentials.size(), 1u);
  const auto& [credential_key, stored] = *credentials.begin();
  // rfind with position 0 tests for a prefix: the key of the listing, a colon, then a further
  // part.
  EXPECT_EQ(credential_key.rfind(key("item_auth") + ":", 0), 0u) << credential_key;
  EXPECT_EQ(stored.find("gh-token"), std::string::npos);
  EXPECT_EQ(app_->encryption_manager->decrypt(stored), "gh-token");
  EXPECT_TRUE(watch_->left().empty());

  // Cached: answered in the request, nothing fetched or queued.
  const auto cached = list({.summarize = true, .waiting = true});
  ASSERT_TRUE(cached);
  // With `summarize` the first half of the pair is the summary object instead of a list of items.
  EXPECT_EQ(cached->first["total_items"], 101);
  EXPECT_EQ(github_.graphql_calls().size(), 4u);
}

TEST_F(GithubProjectItemsListingTest, CallbackUrlsTurnWaitingOffAndGetTheJobsPair) {
  github_.server.on("POST", "/graphql", item_pages(3));
  start_worker();
  // `waiting` is set on purpose: with callback URLs the call still returns no answer, and the
  // result arrives as a POST to the fake server.
  const auto answer = list({.per_page = 2, .callback_urls = std::vector<std::string>{github_.server.url("/callback")},
                            .waiting = true});
  EXPECT_FALSE(answer);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (github_.server.requests_to("/callback").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no callback";
    std::this_thread::sleep_for(20ms);
  }
  const Json body = github_.server.requests_to("/callback").at(0).json();
  EXPECT_EQ(body["data"][0].size(), 2u);
  EXPECT_EQ(body["data"][1].dump(),
            R"({"page":1,"limit":2,"total":3,"total_page":2,"has_next":true,"has_prev":false})");
  EXPECT_TRUE(cache_->get(key("item")));
}

TEST_F(GithubProjectItemsListingTest, PartialWalkReachesTheCallerOnBothRoadsAndIsNotCached) {
  github_.server.on("POST", "/graphql", item_pages(250, 2));
  // The round without a worker has to come first, because the app stays current once
  // start_worker() has run. The second round needs no force_new: the first one left nothing in the
  // cache.
  for (const bool worker : {false, true}) {
    if (worker) start_worker();
    const auto answer = list({.waiting = true});
    ASSERT_TRUE(answer) << worker;
    EXPECT_EQ(answer->second["total"], 200) << worker;
    EXPECT_EQ(answer->second["partial"], true) << worker;
    EXPECT_NE(answer->second["error"].get<std::string>().find("502"), std::string::npos) << worker;
    EXPECT_FALSE(cache_->get(key("item"))) << worker;
  }
}

TEST_F(GithubProjectItemsListingTest, RefusedArgumentsAndAMissingCredential) {
  // Planted so that a deletion would be noticed: force_new asks for a fresh list, and the
  // arguments must be refused before the cached one is touched.
  cache_->set(key("item"), "[]", 60);
  for (const auto& [organization, number] : {std::pair<std::string, std::int64_t>{"", 7}, {"acme", 0}}) {
    try {
      gh::helper::get_items_from_project(organization, number, github_.auth, *cache_, {.force_new = true});
      FAIL() << "must be refused";
    } catch (const vaxo_core::ValueError& error) {
      EXPECT_STREQ(error.what(), "Organization and number must be provided");
    }
  }
  EXPECT_TRUE(cache_->get(key("item")));  // nothing deleted

  start_worker();
  // Queues the job directly, past the listing that would store the credential, so nothing lies
  // under the "item_auth" key. The job fails although the planted list is still cached, and it
  // sends nothing to GitHub.
  const auto job = app_->delay(tasks::kGetItemsFromProjectTaskName,
                               Json::array({"acme", 7, key("item_auth"), key("item"), Json::object(), 1, 30}),
                               nullptr, true);
  EXPECT_THROW(app_->wait(job), vaxo_tasks::TaskFailedError);
  EXPECT_TRUE(github_.graphql_calls().empty());
}

}  // namespace
