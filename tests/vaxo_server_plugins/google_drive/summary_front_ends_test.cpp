// The request sides of the file-type summaries on their roads: a cached answer, a job queued for
// a worker on Redis (background, waiting, a wait that runs out, a failed job), and, without a
// worker, the job run in the request; with callback URLs received by a fake server.
#include <gtest/gtest.h>

#include <algorithm>
#include <hiredis/hiredis.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "summary_fixture.h"
#include "support/forwarding_cache.h"
#include "support/log_capture.h"
#include "support/redis_keys.h"
#include "support/task_worker.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/google_drive/helper/summarize_all_files.h"
#include "vaxo_server_plugins/google_drive/helper/summarize_folder_files.h"
#include "vaxo_server_plugins/google_drive/helper/summary_jobs.h"
#include "vaxo_server_plugins/google_drive/tasks/summarize_folder_files_by_type_task.h"
#include "vaxo_server_plugins/google_drive/tasks/tasks.h"
#include "vaxo_server_plugins/google_drive/utils/summarize_files.h"

namespace {

using namespace std::chrono_literals;
using vaxo_test::FakeResponse;
using vaxo_test::google_drive::each_category;
using vaxo_test::google_drive::Json;
using vaxo_test::google_drive::kEmail;
namespace drive = vaxo_server_plugins::google_drive;
namespace helper = drive::helper;
namespace utils = drive::utils;

const Json kWholeDrive = {
    {"total_all_files",
     {{"documents", 53}, {"spreadsheets", 52}, {"presentations", 50}, {"forms_and_templates", 50}, {"others", 51}}},
    {"total_shared_with_me_files", {{"documents", 3}, {"spreadsheets", 2}, {"others", 1}}},
    {"total_my_drive_files", each_category(50)}};
const std::string kStillProcessing =
    R"({"is_processing":true,"total_all_files":{},"total_my_drive_files":{},"total_shared_with_me_files":{}})";

// The host cache, remembering the lifetime of every credential entry written.
class CredentialTtlCache : public vaxo_test::ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    if (key.starts_with("google_drive::auth:")) credential_ttls.push_back(ttl);
    ForwardingCache::set(key, value, ttl);
  }
  std::vector<std::optional<long long>> credential_ttls;
};

class GoogleDriveSummaryFrontEndTest : public ::testing::Test {
 protected:
  // `redis`: a queue on Redis with a worker, else no queue (jobs run in the request).
  bool make_app(bool redis) {
    drive::tasks::register_tasks(registry_);
    vaxo_tasks::TaskQueueOptions options;
    options.wait_seconds = 2;
    auto made = vaxo_test::make_test_task_app(redis, "d22-summary", registry_, options);
    if (!made) return false;
    app_ = made->app;
    redis_url_ = made->redis_url;
    prefix_ = made->prefix;
    cache_ = std::make_shared<CredentialTtlCache>(made->cache);
    app_->cache_service = cache_;
    app_->config_service = tree_.config();
    vaxo_tasks::set_current_app(app_);
    if (redis) worker_ = vaxo_test::start_worker(*app_, 2);
    return true;
  }
  void SetUp() override { hooks_.on("POST", "/hook", FakeResponse::json({{"ok", true}})); }
  void TearDown() override {
    worker_.reset();
    vaxo_tasks::set_current_app(nullptr);
    if (!prefix_.empty()) vaxo_test::delete_redis_keys(redis_url_, prefix_);
  }

  Json whole_drive(std::optional<bool> waiting) {
    return helper::summarize_total_files_by_type(*tree_.credentials(), cache_.get(), waiting);
  }
  Json folder(const std::string& id, std::optional<std::vector<std::string>> urls, std::optional<bool> waiting) {
    return helper::summarize_folder_total_files_by_type(*tree_.credentials(), cache_.get(), id, urls, waiting);
  }
  // Waits (10 s at most) until the cache holds `key`.
  bool wait_for_entry(const std::string& key) {
    for (int i = 0; i < 200 && !cache_->get(key); ++i) std::this_thread::sleep_for(50ms);
    return cache_->get(key).has_value();
  }
  std::vector<std::string> hook_urls(int n) {
    std::vector<std::string> urls;
    for (int i = 1; i <= n; ++i) urls.push_back(hooks_.url("/hook?n=" + std::to_string(i)));
    return urls;
  }

  vaxo_test::google_drive::SummaryDrive tree_;
  vaxo_test::FakeServer hooks_;
  vaxo_tasks::TaskRegistry registry_;
  std::shared_ptr<vaxo_tasks::TaskApp> app_;
  std::shared_ptr<CredentialTtlCache> cache_;
  std::unique_ptr<vaxo_tasks::Worker> worker_;
  std::string redis_url_, prefix_;
};

#define REQUIRE_REDIS() \
  if (!make_app(true)) GTEST_SKIP() << "Redis not started (run scripts/test)"

TEST_F(GoogleDriveSummaryFrontEndTest, WholeDriveInBackgroundThenFromTheCache) {
  REQUIRE_REDIS();
  EXPECT_EQ(whole_drive(std::nullopt).dump(), kStillProcessing);

  // The job found the caller's credential encrypted under the account's e-mail, for 30 minutes.
  const auto stored = cache_->get("google_drive::auth:ana@example.com");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("drive-token"), std::string::npos);
  EXPECT_EQ(helper::read_auth_scheme(*app_, *cache_, kEmail)->token(), "drive-token");
  EXPECT_EQ(cache_->credential_ttls, (std::vector<std::optional<long long>>{1800}));

  const std::string key = utils::get_summarize_all_files_cache_key(kEmail);
  ASSERT_TRUE(wait_for_entry(key));
  EXPECT_EQ(*cache_->get(key), vaxo_server_plugins::common::serialize_cache_data(kWholeDrive));

  // Cached: answered as stored, waiting or not, with no credential written and nothing listed.
  tree_.drive.server.clear_requests();
  for (auto waiting : {std::optional<bool>(true), std::optional<bool>(false)}) {
    EXPECT_EQ(whole_drive(waiting).dump(), kWholeDrive.dump());
  }
  EXPECT_EQ(cache_->credential_ttls.size(), 1u);
  EXPECT_TRUE(tree_.listings().empty());
  EXPECT_EQ(tree_.drive.server.requests_to("/oauth2/v2/userinfo").size(), 2u);
}

TEST_F(GoogleDriveSummaryFrontEndTest, WaitingCallersGetTheJobsValueOrItsErrorOrStillProcessingWhenTheWaitRunsOut) {
  REQUIRE_REDIS();
  EXPECT_EQ(whole_drive(true).dump(), kWholeDrive.dump());
  EXPECT_EQ(folder("S1", std::nullopt, true).dump(), Json({{"folder_id", "S1"}, {"summary", each_category(9)}}).dump());

  // A failed job reaches the waiting caller as its error.
  tree_.fail_listing("'T' in parents");
  try {
    folder("T", std::vector<std::string>{}, true);
    FAIL() << "the failed walk must reach the waiting caller";
  } catch (const vaxo_tasks::TaskFailedError& error) {
    EXPECT_EQ(error.status_code(), 403);
    EXPECT_NE(std::string(error.what()).find("sufficient permissions"), std::string::npos);
  }

  // VAXO_TASK_WAIT_SECONDS (2 here) bounds the wait; then the caller is told the job goes on.
  tree_.fail_listing("nothing fails");
  tree_.slow_listings(2500ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(folder("T", std::nullopt, true).dump(), R"({"is_processing":true,"folder_id":"T","summary":{}})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  tree_.slow_listings(0ms);
}

TEST_F(GoogleDriveSummaryFrontEndTest, FolderJobsWithCallbacksRunInBackgroundAndPostTheirResult) {
  REQUIRE_REDIS();
  const auto urls = hook_urls(2);
  EXPECT_EQ(folder("T", urls, true).dump(), R"({"is_processing":true,"folder_id":"T","summary":{}})");
  ASSERT_TRUE(hooks_.wait_for_requests(2, 10s));
  const auto posted = hooks_.requests_to("/hook");
  std::vector<std::string> queries{posted.at(0).query_string, posted.at(1).query_string};
  std::sort(queries.begin(), queries.end());
  EXPECT_EQ(queries, (std::vector<std::string>{"n=1", "n=2"}));
  for (const auto& r : posted) EXPECT_EQ(r.json(), Json({{"folder_id", "T"}, {"summary", each_category(50)}}));

  // A subfolder of the walked tree is answered from the cache.
  tree_.drive.server.clear_requests();
  EXPECT_EQ(folder("S2", std::nullopt, false), Json({{"folder_id", "S2"}, {"summary", each_category(3)}}));
  EXPECT_TRUE(tree_.listings().empty());

  // A walk that fails tells the callback URLs, with an empty summary and the error.
  hooks_.clear_requests();
  cache_->delete_(utils::get_summarize_files_cache_key(kEmail, "S1"));
  tree_.fail_listing("'S1' in parents");
  EXPECT_EQ(folder("S1", hook_urls(1), false)["is_processing"], true);
  ASSERT_TRUE(hooks_.wait_for_requests(1, 10s));
  const Json failed = hooks_.requests_to("/hook").at(0).json();
  EXPECT_EQ(failed["folder_id"], "S1");
  EXPECT_EQ(failed["summary"], Json::object());
  EXPECT_NE(failed["error"].get<std::string>().find("sufficient permissions"), std::string::npos);
}

// On a worker the folder job makes its callback deliveries before it returns: by the time its
// result is stored (and the job acknowledged) every receiver has had it, so a worker stopped
// or killed after that has lost none.
TEST_F(GoogleDriveSummaryFrontEndTest, AFolderJobOnAWorkerDeliversBeforeItsResultIsStored) {
  REQUIRE_REDIS();
  hooks_.on("POST", "/slow", FakeResponse::json({{"ok", true}}).with_delay(300ms));
  helper::save_auth_scheme(*app_, kEmail, *tree_.credentials(), *cache_);
  const Json urls = {hooks_.url("/slow?n=1"), hooks_.url("/slow?n=2"), hooks_.url("/slow?n=3")};
  const auto job = app_->delay(drive::tasks::kSummarizeFolderFilesByTypeTaskName, Json::array({"S1", kEmail, urls}));
  EXPECT_EQ(job.get(std::chrono::seconds(60)), Json({{"folder_id", "S1"}, {"summary", each_category(9)}}));
  EXPECT_EQ(hooks_.requests_to("/slow").size(), 3u);
}

TEST_F(GoogleDriveSummaryFrontEndTest, WithoutAWorkerTheJobRunsInTheRequest) {
  ASSERT_TRUE(make_app(false));
  {
    vaxo_test::LogCapture log("vaxo_server_plugins.google_drive.helper.summarize_all_files");
    EXPECT_EQ(whole_drive(false).dump(), kWholeDrive.dump());
    EXPECT_EQ(log.count("No worker available, processing all files for ana@example.com synchronously"), 1u);
  }
  {
    // The callback URLs get the result from the callback sender, whatever `waiting` says.
    vaxo_test::LogCapture log("vaxo_server_plugins.google_drive.helper.summarize_folder_files");
    EXPECT_EQ(folder("S1", hook_urls(1), true), Json({{"folder_id", "S1"}, {"summary", each_category(9)}}));
    EXPECT_EQ(log.count("No worker available, processing folder S1 synchronously"), 1u);
    ASSERT_TRUE(hooks_.wait_for_requests(1, 10s));
    EXPECT_EQ(hooks_.requests_to("/hook").size(), 1u);
  }
  // A failed count reaches the caller (no cached whole-Drive result is made from it).
  cache_->delete_(utils::get_summarize_all_files_cache_key(kEmail));
  tree_.fail_listing("mimeType != ", "page-100");
  EXPECT_THROW(whole_drive(std::nullopt), vaxo_tasks::TaskFailedError);
  EXPECT_FALSE(cache_->get(utils::get_summarize_all_files_cache_key(kEmail)));
}

TEST_F(GoogleDriveSummaryFrontEndTest, CachedFolderAnswerIsPostedToEachCallback) {
  ASSERT_TRUE(make_app(false));
  cache_->set(utils::get_summarize_files_cache_key(kEmail, "T"), R"({"documents": 2})", 3600);
  vaxo_test::LogCapture log("vaxo_server_plugins.google_drive.helper.summarize_folder_files");
  const Json expected = {{"folder_id", "T"}, {"summary", {{"documents", 2}}}};
  EXPECT_EQ(folder("T", hook_urls(2), true), expected);
  ASSERT_TRUE(hooks_.wait_for_requests(2, 10s));
  const auto posted = hooks_.requests_to("/hook");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_NE(posted[0].query_string, posted[1].query_string);
  for (const auto& r : posted) EXPECT_EQ(r.json(), expected);
  EXPECT_EQ(log.count("Sending folder summary for folder ID: T"), 1u);
  EXPECT_TRUE(cache_->credential_ttls.empty());
  EXPECT_TRUE(tree_.listings().empty());

  // An empty cached text is no answer: the job runs.
  cache_->set(utils::get_summarize_files_cache_key(kEmail, "T"), "", 3600);
  EXPECT_EQ(folder("T", std::nullopt, std::nullopt)["summary"], each_category(50));
}

TEST_F(GoogleDriveSummaryFrontEndTest, NoCacheServiceIsRefusedBeforeAnyCall) {
  const auto credentials = tree_.credentials();
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { helper::summarize_total_files_by_type(*credentials, nullptr, true); },
           [&] { helper::summarize_folder_total_files_by_type(*credentials, nullptr, "T"); }}) {
    try {
      call();
      FAIL() << "a missing cache service must be refused";
    } catch (const vaxo_core::ValueError& error) {
      EXPECT_STREQ(error.what(), "cache_service is required");
    }
  }
  EXPECT_EQ(tree_.drive.server.request_count(), 0u);
}

}  // namespace
