// The two file-type summary jobs run in this thread over the 250-file tree of summary_fixture.h:
// what they count, the listings they ask Drive for, what they cache, and how a failed count
// fails the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "summary_fixture.h"
#include "support/log_capture.h"
#include "support/task_worker.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/background_task/tasks.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/google_drive/helper/summary_jobs.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/google_drive/tasks/summarize_all_files_by_type_task.h"
#include "vaxo_server_plugins/google_drive/tasks/summarize_folder_files_by_type_task.h"
#include "vaxo_server_plugins/google_drive/tasks/tasks.h"
#include "vaxo_server_plugins/google_drive/utils/summarize_files.h"

namespace {

using vaxo_test::FakeResponse;
using vaxo_test::google_drive::each_category;
using vaxo_test::google_drive::Json;
using vaxo_test::google_drive::kEmail;
namespace drive = vaxo_server_plugins::google_drive;
namespace tasks = drive::tasks;
namespace utils = drive::utils;

constexpr const char* kFolderFields = "nextPageToken, kind, incompleteSearch, files(id, mimeType)";

class GoogleDriveSummaryJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tasks::register_tasks(registry_);
    auto made = vaxo_test::make_test_task_app(false, "d22-summary", registry_);
    app_ = made->app;
    cache_ = made->cache;
    app_->config_service = tree_.config();
    drive::helper::save_auth_scheme(*app_, kEmail, *tree_.credentials(), *cache_);
    hooks_.on("POST", "/hook", FakeResponse::json({{"ok", true}}));
  }

  void fresh_cache() {
    cache_ = std::make_shared<vaxo_core::InProcessCacheService>();
    app_->cache_service = cache_;
  }
  vaxo_tasks::TaskOutcome run(const char* task, Json args) { return app_->apply(task, std::move(args)).outcome(); }
  std::optional<std::string> cached(const std::string& key) const { return cache_->get(key); }
  std::optional<std::string> folder_entry(const std::string& folder) const {
    return cached(utils::get_summarize_files_cache_key(kEmail, folder));
  }
  // The folders listed by the folder job, in order ("T" for "trashed = false and 'T' in parents").
  std::vector<std::string> folders_listed() const {
    std::vector<std::string> out;
    for (const auto& r : tree_.listings("trashed = false and '")) {
      const std::string q = r.query.at("q");
      out.push_back(q.substr(q.find('\'') + 1, q.rfind('\'') - q.find('\'') - 1));
    }
    return out;
  }

  vaxo_test::google_drive::SummaryDrive tree_;
  vaxo_test::FakeServer hooks_;
  vaxo_tasks::TaskRegistry registry_;
  std::shared_ptr<vaxo_tasks::TaskApp> app_;
  std::shared_ptr<vaxo_core::CacheService> cache_;
};

TEST_F(GoogleDriveSummaryJobsTest, WholeDriveCountsEveryFileByFirstParentAndCachesTheSummary) {
  const auto outcome = run(tasks::kSummarizeAllFilesByTypeTaskName, Json::array({kEmail}));
  ASSERT_EQ(outcome.state, vaxo_tasks::TaskState::Success) << outcome.error;
  const Json expected = {
      {"total_all_files",
       {{"documents", 53}, {"spreadsheets", 52}, {"presentations", 50}, {"forms_and_templates", 50}, {"others", 51}}},
      {"total_shared_with_me_files", {{"documents", 3}, {"spreadsheets", 2}, {"others", 1}}},
      {"total_my_drive_files", each_category(50)}};
  EXPECT_EQ(outcome.result.dump(), expected.dump());
  EXPECT_EQ(cached(utils::get_summarize_all_files_cache_key(kEmail)),
            vaxo_server_plugins::common::serialize_cache_data(expected));

  // One root lookup, one child-folder listing per My Drive folder (breadth-first), and the file
  // listing in pages of 100.
  const auto all = tree_.listings();
  ASSERT_EQ(std::count_if(all.begin(), all.end(), [](const auto& r) { return r.query.at("q") == "'root' in parents"; }),
            1);
  EXPECT_EQ(all.at(0).query_params, (std::vector<std::pair<std::string, std::string>>{
                                        {"q", "'root' in parents"}, {"spaces", "drive"}, {"fields", "files(parents)"}}));
  std::vector<std::string> walked;
  for (const auto& r : tree_.listings("mimeType = 'application/vnd.google-apps.folder'")) {
    walked.push_back(r.query.at("q").substr(1, r.query.at("q").find('\'', 1) - 1));
    EXPECT_EQ(r.query.at("fields"), "nextPageToken, kind, incompleteSearch, files(id)");
    EXPECT_EQ(r.query.count("pageSize"), 0u);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"root", "T", "SA", "S1", "E", "S2"}));
  const auto pages = tree_.listings("mimeType != ");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].query_params,
            (std::vector<std::pair<std::string, std::string>>{
                {"q", "trashed = false and mimeType != 'application/vnd.google-apps.folder'"},
                {"spaces", "drive"},
                {"pageSize", "100"},
                {"fields", "nextPageToken, kind, incompleteSearch, files(mimeType, parents)"}}));
  EXPECT_EQ(pages[2].query.at("pageToken"), "page-200");
}

TEST_F(GoogleDriveSummaryJobsTest, AFailedWholeDriveCountFailsTheJobAndKeepsTheEarlierResult) {
  const std::string key = utils::get_summarize_all_files_cache_key(kEmail);
  const struct {
    const char* failing_q;
    const char* page_token;
    std::size_t file_pages;  // file listings made before the job failed
  } cases[] = {
      {"mimeType != ", "page-100", 2},  // the second page of the file listing
      {"'S1' in parents", "", 0},       // the folder walk: no file is listed
  };
  for (const auto& c : cases) {
    tree_.drive.server.clear_requests();
    cache_->set(key, R"({"total_all_files": {"documents": 1}})", 3600);
    tree_.fail_listing(c.failing_q, c.page_token);
    vaxo_test::LogCapture log("vaxo_server_plugins.google_drive.tasks.summarize_all_files_by_type_task");
    const auto outcome = run(tasks::kSummarizeAllFilesByTypeTaskName, Json::array({kEmail}));
    EXPECT_EQ(outcome.state, vaxo_tasks::TaskState::Failure) << c.failing_q;
    EXPECT_EQ(outcome.status_code, 403) << c.failing_q;
    EXPECT_NE(outcome.error.find("sufficient permissions"), std::string::npos) << outcome.error;
    EXPECT_EQ(tree_.listings("mimeType != ").size(), c.file_pages) << c.failing_q;
    EXPECT_EQ(cached(key), R"({"total_all_files": {"documents": 1}})") << c.failing_q;
    EXPECT_EQ(log.count("Error processing all files summary for email ana@example.com: "), 1u) << log.text();
    EXPECT_EQ(log.count("Finish processing"), 0u);
  }
}

// A call that fails without an answer (the connection dropped) fails the job as a gateway
// failure that names no address, not as an error of this server quoting the request.
TEST_F(GoogleDriveSummaryJobsTest, ACallWithoutAnAnswerFailsTheJobAsAGatewayFailure) {
  const struct {
    const char* task;
    Json args;
  } cases[] = {
      {tasks::kSummarizeAllFilesByTypeTaskName, Json::array({kEmail})},
      {tasks::kSummarizeFolderFilesByTypeTaskName, Json::array({"T", kEmail})},
  };
  for (const auto& c : cases) {
    fresh_cache();
    drive::helper::save_auth_scheme(*app_, kEmail, *tree_.credentials(), *cache_);
    tree_.fail_listing("in parents", "", 0);
    const auto outcome = run(c.task, c.args);
    EXPECT_EQ(outcome.state, vaxo_tasks::TaskState::Failure) << c.task;
    EXPECT_EQ(outcome.status_code, 502) << c.task;
    EXPECT_EQ(outcome.error, "Bad gateway: the outside service could not be reached") << c.task;
  }
}

TEST_F(GoogleDriveSummaryJobsTest, FolderWalkIsDepthFirstAndCachesEveryCompletedFolder) {
  const auto outcome = run(tasks::kSummarizeFolderFilesByTypeTaskName, Json::array({"T", kEmail, nullptr}));
  ASSERT_EQ(outcome.state, vaxo_tasks::TaskState::Success) << outcome.error;
  EXPECT_EQ(outcome.result.dump(), Json({{"folder_id", "T"}, {"summary", each_category(50)}}).dump());

  // T's 203 listed entries come in three pages; each subfolder is walked where it stands.
  EXPECT_EQ(folders_listed(), (std::vector<std::string>{"T", "SA", "T", "T", "S1", "S2", "E"}));
  const auto first = tree_.listings("'T' in parents").at(0);
  EXPECT_EQ(first.query_params, (std::vector<std::pair<std::string, std::string>>{
                                    {"q", "trashed = false and 'T' in parents"},
                                    {"spaces", "drive"},
                                    {"pageSize", "100"},
                                    {"fields", kFolderFields}}));
  const struct {
    const char* folder;
    Json counts;
  } entries[] = {{"T", each_category(50)}, {"SA", each_category(1)}, {"S1", each_category(9)},
                 {"S2", each_category(3)}, {"E", Json::object()}};
  for (const auto& e : entries) {
    EXPECT_EQ(folder_entry(e.folder), vaxo_server_plugins::common::serialize_cache_data(e.counts)) << e.folder;
  }

  // A new job lists its own folder again but takes the cached subfolders' totals.
  tree_.drive.server.clear_requests();
  const auto again = run(tasks::kSummarizeFolderFilesByTypeTaskName, Json::array({"S1", kEmail}));
  EXPECT_EQ(again.result["summary"], each_category(9));
  EXPECT_EQ(folders_listed(), (std::vector<std::string>{"S1"}));
}

TEST_F(GoogleDriveSummaryJobsTest, AFailedFolderWalkCachesNothingAboveTheFailureAndTellsTheCallbacks) {
  const struct {
    const char* failing_folder;
    std::vector<std::string> cached_folders;  // entries written before the failure
  } cases[] = {
      {"S2", {"SA"}},  // deep inside: S2, S1 and T stay uncached, the finished SA keeps its entry
      {"T", {}},       // the top folder's first page
  };
  for (const auto& c : cases) {
    fresh_cache();
    drive::helper::save_auth_scheme(*app_, kEmail, *tree_.credentials(), *cache_);
    hooks_.clear_requests();
    tree_.fail_listing(std::string("'") + c.failing_folder + "' in parents");
    const auto outcome =
        run(tasks::kSummarizeFolderFilesByTypeTaskName, Json::array({"T", kEmail, Json::array({hooks_.url("/hook")})}));
    EXPECT_EQ(outcome.state, vaxo_tasks::TaskState::Failure) << c.failing_folder;
    EXPECT_EQ(outcome.status_code, 403);
    for (const char* folder : {"T", "SA", "S1", "S2", "E"}) {
      const bool expected = std::find(c.cached_folders.begin(), c.cached_folders.end(), folder) != c.cached_folders.end();
      EXPECT_EQ(folder_entry(folder).has_value(), expected) << c.failing_folder << " " << folder;
    }
    ASSERT_TRUE(hooks_.wait_for_requests(1, std::chrono::seconds(10))) << c.failing_folder;
    const auto posted = hooks_.requests_to("/hook");
    ASSERT_EQ(posted.size(), 1u) << c.failing_folder;
    const Json body = posted[0].json();
    EXPECT_EQ(body["folder_id"], "T");
    EXPECT_EQ(body["summary"], Json::object());
    EXPECT_EQ(body["error"], outcome.error);
  }
}

TEST_F(GoogleDriveSummaryJobsTest, JobsWithoutTheCredentialEntryFailBeforeListingOrPosting) {
  fresh_cache();
  for (const auto& [task, args] : {std::pair{tasks::kSummarizeAllFilesByTypeTaskName, Json::array({kEmail})},
                                   std::pair{tasks::kSummarizeFolderFilesByTypeTaskName,
                                             Json::array({"T", kEmail, Json::array({hooks_.url("/hook")})})}}) {
    const auto outcome = run(task, args);
    EXPECT_EQ(outcome.state, vaxo_tasks::TaskState::Failure) << task;
    EXPECT_EQ(outcome.error, "The stored credential for the job is missing or unreadable");
  }
  EXPECT_TRUE(tree_.listings().empty());
  EXPECT_TRUE(hooks_.requests().empty());
}

TEST_F(GoogleDriveSummaryJobsTest, FolderIdsAreEscapedInDriveQueries) {
  const std::string id = R"(it's\odd)";
  tree_.drive.server.clear_requests();
  const drive::services::GoogleDriveFileService files(*tree_.credentials());
  EXPECT_TRUE(tasks::_get_all_folders_children_ids(id, files).empty());
  EXPECT_EQ(tree_.listings().at(0).query.at("q"),
            R"('it\'s\\odd' in parents and mimeType = 'application/vnd.google-apps.folder' and trashed = false)");

  tree_.drive.server.clear_requests();
  EXPECT_EQ(tasks::_process_folder_summary(kEmail, id, *cache_, files), Json::object());
  EXPECT_EQ(tree_.listings().at(0).query.at("q"), R"(trashed = false and 'it\'s\\odd' in parents)");
  EXPECT_EQ(folder_entry(id), "{}");
}

}  // namespace

namespace {

// `vaxo serve` and `vaxo worker` both register every plug-in's jobs through this one call.
TEST(GoogleDriveSummaryTasksTest, PluginTaskRegistrationKnowsBothJobsByTheirDottedNames) {
  vaxo_tasks::TaskRegistry registry;
  vaxo_server_plugins::background_task::register_plugin_tasks(registry);
  for (const char* name : {"vaxo_server_plugins.google_drive.tasks.summarize_all_files_by_type_task."
                           "summarize_all_files_by_type_task",
                           "vaxo_server_plugins.google_drive.tasks.summarize_folder_files_by_type_task."
                           "summarize_folder_files_by_type_task"}) {
    const auto task = registry.find(name);
    ASSERT_TRUE(task) << name;
    EXPECT_EQ(task->policy.max_retries, 3);
    EXPECT_EQ(task->policy.default_retry_delay, 2.0);
  }
}

}  // namespace

namespace {

// An empty Drive is a result: three empty maps, cached; an empty folder caches "{}".
TEST(GoogleDriveSummaryEmptyDriveTest, NothingToCountIsCachedAsEmptyMaps) {
  vaxo_test::google_drive::FakeDrive fake;
  fake.clear_files();
  vaxo_tasks::TaskRegistry registry;
  tasks::register_tasks(registry);
  auto made = vaxo_test::make_test_task_app(false, "d22-summary", registry);
  made->app->config_service = fake.config();
  drive::helper::save_auth_scheme(*made->app, kEmail, *fake.credentials(), *made->cache);

  EXPECT_EQ(made->app->run_inline(tasks::kSummarizeAllFilesByTypeTaskName, Json::array({kEmail})).dump(),
            R"({"total_all_files":{},"total_shared_with_me_files":{},"total_my_drive_files":{}})");
  EXPECT_EQ(made->cache->get(utils::get_summarize_all_files_cache_key(kEmail)),
            R"({"total_all_files": {}, "total_shared_with_me_files": {}, "total_my_drive_files": {}})");
  EXPECT_EQ(made->app->run_inline(tasks::kSummarizeFolderFilesByTypeTaskName, Json::array({"empty", kEmail})).dump(),
            R"({"folder_id":"empty","summary":{}})");
  EXPECT_EQ(made->cache->get(utils::get_summarize_files_cache_key(kEmail, "empty")), "{}");
}

}  // namespace

namespace {

// An empty fake Drive to lay a folder tree out in, the file service on it and a cache.
struct FolderTree {
  FolderTree() { fake.clear_files(); }
  // A folder or a file (`mime_type`) with its parents.
  void add(const std::string& id, const char* mime_type, const std::vector<std::string>& parents) {
    Json item = vaxo_test::google_drive::FakeDrive::file(id, id, mime_type, parents.front(), "2026-12-01T10:00:00.000Z");
    item["parents"] = parents;
    fake.add(item);
  }
  std::optional<std::string> entry(const char* folder) {
    return cache.get(utils::get_summarize_files_cache_key(kEmail, folder));
  }
  std::size_t listings() const { return fake.calls("GET", "/drive/v3/files").size(); }

  static constexpr const char* kFolder = "application/vnd.google-apps.folder";
  vaxo_test::google_drive::FakeDrive fake;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials = fake.credentials();
  const drive::services::GoogleDriveFileService files{*credentials};
  vaxo_core::InProcessCacheService cache;
};

// Folders that list each other, and one that lists itself: each is walked once, whichever walk
// meets them, and every file is counted once.
TEST(GoogleDriveSummaryFolderCycleTest, FoldersThatListEachOtherAreWalkedOnce) {
  FolderTree tree;
  tree.add("X", FolderTree::kFolder, {"root", "Y", "X"});
  tree.add("Y", FolderTree::kFolder, {"X"});
  tree.add("in-x", "application/pdf", {"X"});
  tree.add("in-y", "application/pdf", {"Y"});
  // Without the guard both walks would go on until this limit.
  vaxo_core::ScopedSoftTimeLimit limit(20.0);

  EXPECT_EQ(tasks::_process_folder_summary(kEmail, "X", tree.cache, tree.files), Json({{"documents", 2}}));
  EXPECT_EQ(tree.listings(), 2u);

  tree.fake.server.clear_requests();
  EXPECT_EQ(tasks::_get_user_drive_folder_ids(tree.files), (std::unordered_set<std::string>{"root", "X", "Y"}));
  EXPECT_EQ(tree.listings(), 4u);  // the root's id, then root, X and Y
}

// A folder with two parents in the tree counts under each: walked once, the second time from
// the entry its walk wrote, and the second parent's entry holds its totals.
TEST(GoogleDriveSummaryFolderCycleTest, AFolderWithTwoParentsCountsUnderEach) {
  FolderTree tree;
  tree.add("A", FolderTree::kFolder, {"T"});
  tree.add("B", FolderTree::kFolder, {"T"});
  tree.add("S", FolderTree::kFolder, {"A", "B"});
  tree.add("s1", "application/pdf", {"S"});
  tree.add("s2", "image/png", {"S"});
  tree.add("b1", "application/pdf", {"B"});

  EXPECT_EQ(tasks::_process_folder_summary(kEmail, "T", tree.cache, tree.files).dump(),
            Json({{"documents", 3}, {"others", 2}}).dump());
  EXPECT_EQ(tree.listings(), 4u);  // T, A, S, B: S is listed once
  EXPECT_EQ(tree.entry("S"), R"({"documents": 1, "others": 1})");
  EXPECT_EQ(tree.entry("A"), R"({"documents": 1, "others": 1})");
  EXPECT_EQ(tree.entry("B"), R"({"documents": 2, "others": 1})");
}

}  // namespace
