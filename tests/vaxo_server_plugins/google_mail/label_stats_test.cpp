// The label statistics: the job's summary and its failure pair, and the request side's outcomes:
// the cached summary, the job run in the request when no worker answers (no Redis), and, with
// Redis and a real `vaxo worker` process, a waiting caller, a caller that does not wait, the
// wait's bound, and the credential that the request parks and the worker decrypts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <hiredis/hiredis.h>

#include "fake_gmail.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "support/task_worker.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/background_task/tasks.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/google/services/user_info.h"
#include "vaxo_server_plugins/google_mail/helper/labels.h"
#include "vaxo_server_plugins/google_mail/tasks/label_stats_task.h"
#include "vaxo_tasks/task_app.h"

namespace {

namespace helper = vaxo_server_plugins::google_mail::helper;
namespace tasks = vaxo_server_plugins::google_mail::tasks;
using vaxo_test::google_mail::FakeGmail;
using vaxo_test::google_mail::gmail_error;
using vaxo_test::google_mail::kGmailPrefix;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Checks `handle_label_stats_request` against a fake Gmail, once with the job run inside the call
// and once with it queued for a separate worker process. `three_labels` sets Gmail's replies and
// `three_label_summary` holds the summary they must give, so the two have to change together.
// Request and job meet in two cache entries, both keyed by the user's address: the encrypted
// credential going in and the finished summary coming out. In the worker test each scenario
// switches to a new address, so a summary cached by one never answers the next.
std::string labels_path(const std::string& rest = "") { return std::string(kGmailPrefix) + "/labels" + rest; }

// Three labels whose details leave out different members.
void three_labels(FakeGmail& gmail) {
  gmail.set_labels(Json::array({{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}},
                                {{"id", "Label_7"}, {"name", "Trips"}, {"type", "user"}},
                                {{"id", "Label_8"}, {"name", "Bills"}, {"type", "user"}}}));
  // The pattern needs a segment after `/labels/`, so the list call does not match it and still
  // gets the labels set above.
  gmail.server.on("GET", labels_path("/[^/]+"), [](const vaxo_test::RecordedRequest& r) {
    const std::string id = r.path.substr(r.path.rfind('/') + 1);
    if (id == "INBOX") {
      return vaxo_test::FakeResponse::json({{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"},
                                            {"labelListVisibility", "labelShow"}, {"messageListVisibility", "hide"},
                                            {"messagesTotal", 10}, {"messagesUnread", 4}, {"threadsTotal", 7},
                                            {"threadsUnread", 3},
                                            {"color", {{"backgroundColor", "#000000"}, {"textColor", "#ffffff"}}}});
    }
    if (id == "Label_7") {  // no colour
      return vaxo_test::FakeResponse::json({{"id", id}, {"name", "Trips"}, {"type", "user"}, {"messagesTotal", 2},
                                            {"messagesUnread", 0}, {"threadsTotal", 2}, {"threadsUnread", 0}});
    }
    // Other ids end here with only `messagesTotal`. The missing counts must become 0, so the
    // summary shows 5 messages, 0 unread, 5 read and 0 threads.
    return vaxo_test::FakeResponse::json({{"id", id}, {"name", "Bills"}, {"type", "user"}, {"messagesTotal", 5}});
  }, vaxo_test::Match::regex);
}

// Builds one expected summary entry. The read counts are derived: INBOX with 10 messages, 4 unread
// and 7 threads, 3 unread gives 6 and 4. Keep the member order, since `ordered_json` compares
// objects in order and one test compares the serialized text.
Json record(const char* id, const char* name, const char* type, const char* list_vis, const char* message_vis,
            int total, int unread, int threads, int threads_unread, const char* bg, const char* text) {
  return {{"id", id},
          {"name", name},
          {"type", type},
          {"label_list_visibility", list_vis},
          {"message_list_visibility", message_vis},
          {"messages_total", total},
          {"messages_unread", unread},
          {"messages_read", total - unread},
          {"threads_total", threads},
          {"threads_unread", threads_unread},
          {"threads_read", threads - threads_unread},
          {"bg_color", bg},
          {"text_color", text}};
}

// Entries are keyed by position in Gmail's list, as text from "0", not by label id. Visibilities
// and colours that Gmail leaves out appear as empty strings, not as nulls.
Json three_label_summary() {
  return {{"0", record("INBOX", "INBOX", "system", "labelShow", "hide", 10, 4, 7, 3, "#000000", "#ffffff")},
          {"1", record("Label_7", "Trips", "user", "", "", 2, 0, 2, 0, "", "")},
          {"2", record("Label_8", "Bills", "user", "", "", 5, 0, 0, 0, "", "")}};
}

// The cache keys keep capitals and the plus sign of the address. The other tests register the task
// directly, so only this one notices when `register_plugin_tasks` no longer includes it.
TEST(GoogleMailLabelStatsKeysTest, KeysHoldTheAddressUnchangedAndEveryHostKnowsTheJob) {
  EXPECT_EQ(tasks::get_label_stats_cache_key("Ana+x@Example.com"), "mail::label_stats::result::Ana+x@Example.com");
  EXPECT_EQ(tasks::get_label_stats_auth_key("Ana+x@Example.com"), "mail::label_stats::auth::Ana+x@Example.com");
  vaxo_tasks::TaskRegistry registry;
  vaxo_server_plugins::background_task::register_plugin_tasks(registry);
  EXPECT_NE(registry.find("vaxo_server_plugins.google_mail.tasks.label_stats_task.compute_label_stats_task"), nullptr);
}

// No Redis: no worker answers, so the job runs in the request.
class GoogleMailLabelStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The task goes into the registry before the app is made from it, because the job is later
    // looked up by name.
    tasks::register_label_stats_task(registry_);
    made_ = *vaxo_test::make_test_task_app(false, "g24-ops", registry_);
    gmail.apply(*made_.app->config_service);
  }

  // An empty optional means that no summary is ready yet. Without a worker the job finishes inside
  // the call, so a value comes back for every `waiting` setting used here.
  std::optional<helper::LabelStatsResult> run(std::optional<bool> waiting = std::nullopt) {
    return helper::handle_label_stats_request(*made_.app, *credentials_, user_info_, *made_.cache, waiting);
  }
  std::optional<std::string> cached(const std::string& key) const { return made_.cache->get(key); }

  // Members are initialized in declaration order: `credentials_` is made by `gmail`, and
  // `user_info_` dereferences `credentials_`. Moving one above what it needs would use an object
  // that does not exist yet.
  FakeGmail gmail;
  vaxo_tasks::TaskRegistry registry_;
  vaxo_test::TestTaskApp made_;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials_ = gmail.credentials();
  vaxo_server_plugins::google::services::GoogleUserInfoService user_info_{*credentials_};
  const std::string result_key_ = "mail::label_stats::result::user@example.com";
  const std::string auth_key_ = "mail::label_stats::auth::user@example.com";
};

TEST_F(GoogleMailLabelStatsTest, TheJobRunsInTheRequestAndItsSummaryIsCachedForTheNextCall) {
  three_labels(gmail);
  // `false` asks not to wait, yet the summary is there at once because the job ran within this
  // call.
  const auto first = run(false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->stats, three_label_summary());
  EXPECT_FALSE(first->error.has_value());
  // Compares the stored text itself, so member order and formatting count as well as the values.
  EXPECT_EQ(cached(result_key_), vaxo_server_plugins::common::serialize_cache_data(three_label_summary()));
  // The parked credential is the caller's, encrypted.
  const auto parked = cached(auth_key_);
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->find("gmail-token"), std::string::npos);
  EXPECT_EQ(made_.app->encryption_manager->decrypt(*parked), credentials_->to_json());

  // Dropping the parked credential first lets the last check tell whether the second call parked a
  // new one.
  made_.cache->delete_(auth_key_);
  const auto again = run(true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->stats, three_label_summary());
  // The single list call is the one made by the first run.
  EXPECT_EQ(gmail.calls("GET", labels_path()).size(), 1u) << "answered from the cache";
  EXPECT_FALSE(cached(auth_key_).has_value()) << "a cached answer parks no credential";
}

TEST_F(GoogleMailLabelStatsTest, EmptyCachedValueAndNoLabelsAnswerAnEmptySummary) {
  // An empty string under the result key must count as a miss. If it were taken as an answer, it
  // would still be there at the end instead of "{}".
  made_.cache->set(result_key_, "", 900);
  // `fail` serves here only to replace the list reply, with an object that has no "labels" member
  // at all.
  gmail.fail("GET", labels_path(), vaxo_test::FakeResponse::json(Json::object()));
  const auto result = run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stats, Json::object());
  EXPECT_EQ(cached(result_key_), "{}");
}

TEST_F(GoogleMailLabelStatsTest, AFailedJobAnswersTheFailurePairAndCachesNothing) {
  three_labels(gmail);
  // One failing detail call out of three is enough to fail the whole job. The two labels that
  // could be read do not come back as a partial summary.
  gmail.fail("GET", labels_path("/Label_8"), gmail_error(500, "Backend Error", "backendError"));
  const auto result = run(true);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->stats.is_null());
  EXPECT_EQ(result->error, "Failed to compute label stats: Backend Error");
  EXPECT_FALSE(cached(result_key_).has_value());

  // Without a parked credential the job fails the same way, before any Gmail call.
  const Json answer = made_.app->run_inline(tasks::kComputeLabelStatsTaskName, Json::array({"nobody@example.com"}));
  // The job answers a two-element array of summary and error, with null in the place of the
  // summary. The request side turns the same pair into `stats` and `error`.
  EXPECT_EQ(answer, Json::array({nullptr, "Failed to compute label stats: The stored credential for the job is "
                                          "missing or unreadable"}));
}

// User information without an address has no key of its own: nothing is read, parked or run.
TEST_F(GoogleMailLabelStatsTest, UserInformationWithoutAnAddressIsRefused) {
  gmail.userinfo_email = "";
  // If the empty address were used as a key, this entry would be returned as a summary and no
  // exception would be thrown.
  made_.cache->set("mail::label_stats::result::", "{\"0\": {}}", 900);  // another keyless run's entry
  try {
    run(true);
    FAIL() << "no error";
  } catch (const vaxo_core::VaxoException& e) {
    EXPECT_EQ(e.status_code(), 502);
  }
  EXPECT_FALSE(cached("mail::label_stats::auth::").has_value());
  EXPECT_TRUE(gmail.calls("GET", labels_path()).empty());
}

// A `vaxo worker` child process with its output in a file; stopped with SIGTERM.
class WorkerProcess {
 public:
  // The settings are put into the environment after the fork, so they reach the worker and leave
  // the test process unchanged. The child never returns from this constructor: either `execl`
  // replaces it or `_exit` ends it without running the exit handlers inherited from the test
  // program.
  WorkerProcess(const std::filesystem::path& data_dir, std::filesystem::path log,
                const std::vector<std::pair<std::string, std::string>>& settings)
      : log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* out = std::freopen(log_.c_str(), "w", stdout);
      // stderr joins stdout in the same log, so `output()` shows both. Exit code 126 marks a
      // failed redirection, 127 a failed `execl`.
      if (out == nullptr || ::dup2(::fileno(stdout), STDERR_FILENO) < 0) ::_exit(126);
      for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
      const std::string binary = binary_path();
      const std::string data = data_dir.string();
      ::execl(binary.c_str(), binary.c_str(), "worker", "--concurrency", "2", "--data-dir", data.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Allows 15 seconds for an orderly stop, checking every 50 ms, then kills the worker. Both ways
  // end in `waitpid`, so no zombie process remains.
  ~WorkerProcess() {
    // After a failed fork `pid_` is -1, and `kill(-1, ...)` would signal every process this user
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Reads the file anew on each call, so a failed assertion prints what the worker has logged up
  // to that moment.
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string binary_path() {
    return (std::filesystem::path(vaxo_test::bin_dir()) / "vaxo" / "vaxo").string();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// Polls `cache` for `key` for up to 20 s.
std::optional<std::string> wait_for_entry(vaxo_core::CacheService& cache, const std::string& key) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    // Any stored value ends the wait, even an empty string, because the optional itself is tested
    // and not its text.
    if (auto value = cache.get(key)) return value;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(GoogleMailLabelStatsWorkerTest, AQueuedJobOnARealWorkerAnswersWaitersCachesAndKeepsItsBound) {
  VAXO_REQUIRE_SERVICE(vaxo_test::redis_url(), "Redis");
  ASSERT_TRUE(std::filesystem::exists(WorkerProcess::binary_path())) << WorkerProcess::binary_path();
  FakeGmail gmail;
  vaxo_tasks::TaskRegistry registry;
  tasks::register_label_stats_task(registry);
  auto made = *vaxo_test::make_test_task_app(true, "g24-ops-labelstats", registry);
  // Both processes need this one key: the request encrypts the credential with it, and the worker,
  // which receives it as VAXO_ENCRYPTION_KEY, decrypts it.
  const std::string key = vaxo_core::random_bytes(32);
  made.app->encryption_manager =
      std::make_shared<vaxo_core::EncryptionManager>(vaxo_core::EncryptionManager::from_key(key));
  // The same queue with a one-second bound on a waiting request.
  vaxo_tasks::TaskQueueOptions short_wait = made.app->options();
  short_wait.wait_seconds = 1;
  // Shares the cache, configuration and queue options with `made.app`, so the same worker takes
  // its jobs. The encryption manager is not among the constructor's arguments and has to be set
  // separately.
  vaxo_tasks::TaskApp bounded(short_wait, made.cache, made.app->config_service, registry);
  bounded.encryption_manager = made.app->encryption_manager;

  // `mkdtemp` writes the final name over the X characters, so the string must be modifiable.
  std::string pattern = (std::filesystem::temp_directory_path() / "g24-ops-worker-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  // Declared before `worker` and therefore destroyed after it: the worker has stopped before its
  // Redis keys and its directory are removed. The `error_code` overload keeps a failed removal
  // from throwing out of the destructor.
  struct Cleanup {
    std::string redis, prefix;
    std::filesystem::path dir;
    ~Cleanup() {
      vaxo_test::delete_redis_keys(redis, prefix);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{made.redis_url, made.prefix, dir};

  WorkerProcess worker(dir / "var", dir / "worker.log",
                       {{"VAXO_REDIS_URL", made.redis_url},
                        {"VAXO_REDIS_PREFIX", made.prefix + ":cache:"},
                        {"VAXO_TASK_PREFIX", made.prefix},
                        {"VAXO_ENCRYPTION_KEY", vaxo_core::base64_encode(key)},
                        {"GOOGLE_CLIENT_ID", "cid.apps.googleusercontent.com"},
                        {"GOOGLE_CLIENT_SECRET", "google-client-secret"},
                        {"GOOGLE_TOKEN_URI", gmail.server.url("/token")},
                        {"GOOGLE_GMAIL_API_BASE_URL", gmail.server.base_url()}});
  bool answered = false;
  // Waits until a worker answers the ping. A request sent earlier could find none and run the job
  // itself, and the test would then not exercise the queue.
  for (auto until = std::chrono::steady_clock::now() + 20s; !answered && std::chrono::steady_clock::now() < until;)
    answered = !made.app->ping(0.2).empty();
  ASSERT_TRUE(answered) << worker.output();

  auto credentials = gmail.credentials();
  const vaxo_server_plugins::google::services::GoogleUserInfoService user_info(*credentials);
  // Takes the app as a parameter so that the same caller can use either the normal wait or the
  // one-second bound.
  auto run = [&](vaxo_tasks::TaskApp& app, std::optional<bool> waiting) {
    return helper::handle_label_stats_request(app, *credentials, user_info, *made.cache, waiting);
  };
  auto result_key = [](const std::string& email) { return "mail::label_stats::result::" + email; };

  // Waiting: the worker's result. It read the credential the request parked: Gmail saw the
  // caller's token.
  three_labels(gmail);
  // The address is part of both cache keys, so it has to change before each scenario's first call.
  gmail.userinfo_email = "wait@example.com";
  auto waited = run(*made.app, true);
  ASSERT_TRUE(waited.has_value()) << worker.output();
  EXPECT_EQ(waited->stats, three_label_summary());
  EXPECT_FALSE(waited->error.has_value());
  const auto listed = gmail.calls("GET", labels_path());
  // Exactly one list call shows that the job ran once, and not in the request as well as in the
  // worker.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer gmail-token");

  // Not waiting: nothing at once; the job caches the summary, which the next call answers.
  gmail.userinfo_email = "later@example.com";
  EXPECT_FALSE(run(*made.app, std::nullopt).has_value());
  ASSERT_TRUE(wait_for_entry(*made.cache, result_key("later@example.com"))) << worker.output();
  // Even a caller that does not wait gets a value now, because the cached summary is looked up
  // before a job is queued.
  auto later = run(*made.app, false);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->stats, three_label_summary());

  // A job slower than the bound: the waiting caller hears nothing yet after about a second; the
  // job goes on and caches its summary.
  gmail.fail("GET", labels_path("/[^/]+"),
             vaxo_test::FakeResponse::json({{"id", "x"}, {"name", "Slow"}, {"type", "user"}}).with_delay(2s));
  gmail.userinfo_email = "slow@example.com";
  const auto started = std::chrono::steady_clock::now();
  // Uses `bounded`: its wait ends after one second, while the three delayed detail calls take
  // about six.
  EXPECT_FALSE(run(bounded, true).has_value());
  const auto waited_for = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited_for, 1s);
  EXPECT_LT(waited_for, 4s);  // the job itself takes 3 x 2 s
  const auto slow = wait_for_entry(*made.cache, result_key("slow@example.com"));
  ASSERT_TRUE(slow.has_value()) << worker.output();
  // Every slow reply carries the id "x", yet three entries remain because they are keyed by
  // position.
  EXPECT_EQ(Json::parse(*slow).size(), 3u);

  // A failed job reaches a waiting caller as the failure pair; nothing is cached.
  gmail.fail("GET", labels_path(), gmail_error(403, "Insufficient Permission", "insufficientPermissions"));
  gmail.userinfo_email = "denied@example.com";
  auto denied = run(*made.app, true);
  ASSERT_TRUE(denied.has_value());
  EXPECT_TRUE(denied->stats.is_null());
  EXPECT_EQ(denied->error, "Failed to compute label stats: Insufficient Permission");
  // With nothing stored, a later call for this address computes again instead of repeating the
  // failure.
  EXPECT_FALSE(made.cache->get(result_key("denied@example.com")).has_value());

  // Read after all scenarios, so the log covers the failed job as well as the successful ones.
  const std::string log = worker.output();
  for (const char* secret : {"gmail-token", "refresh-token", "google-client-secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " was logged";
}

}  // namespace
