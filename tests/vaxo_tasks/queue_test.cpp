// The task queue on a real Redis with worker processes.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/redis_keys.h"
#include "support/services.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_tasks/broker.h"
#include "vaxo_tasks/redis_client.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker/test_tasks.h"

extern char** environ;

using vaxo_tasks::Json;
using namespace std::chrono_literals;

namespace {

// A child process that is killed and reaped on every path out of the test.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exit_code_; }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  // The exit code (128 + signal when killed), or nothing when still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = vaxo_test::redis_url();
    VAXO_REQUIRE_SERVICE(url, "Redis");
    redis_url_ = *url;
    prefix_ = "vaxo-test-tasks:" + vaxo_tasks::new_task_id();
    char dir_template[] = "/tmp/vaxo-tasks-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    vaxo_tasks_test::register_test_tasks(registry_);
    vaxo_tasks::TaskQueueOptions o;
    o.redis_url = redis_url_;
    o.prefix = prefix_;
    o.visibility_timeout_seconds = 1.0;
    o.result_ttl_seconds = 600;
    app_ = std::make_unique<vaxo_tasks::TaskApp>(o, nullptr, std::make_shared<vaxo_core::ConfigService>(),
                                                 registry_);
  }

  void TearDown() override {
    workers_.clear();  // kills what still runs
    if (!redis_url_.empty()) {
      try {
        vaxo_test::delete_redis_keys(redis_url_, prefix_);
      } catch (const std::exception&) {
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  ChildProcess& start_worker(int concurrency = 1, const std::map<std::string, std::string>& settings = {}) {
    std::map<std::string, std::string> env{
        {"VAXO_REDIS_URL", redis_url_},
        {"VAXO_TASK_PREFIX", prefix_},
        {"VAXO_REDIS_PREFIX", prefix_ + ":cache"},
        {"VAXO_TASK_VISIBILITY_TIMEOUT", "1"},
        {"VAXO_WORKER_CONCURRENCY", std::to_string(concurrency)},
        {"VAXO_TEST_TASK_SETTING", "from-the-worker"},
        {"VAXO_LOG_LEVEL", "error"},
    };
    for (const auto& [k, v] : settings) env[k] = v;
    workers_.push_back(std::make_unique<ChildProcess>(VAXO_TASKS_TEST_WORKER, env));
    EXPECT_GT(workers_.back()->pid(), 0);
    return *workers_.back();
  }

  // Waits until `n` workers listen for pings.
  void wait_for_workers(long long n) {
    vaxo_tasks::RedisConnection c(vaxo_tasks::RedisAddress::parse(redis_url_));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      auto r = c.checked({"PUBSUB", "NUMSUB", prefix_ + ":control"});
      if (r.size() == 2 && r.at(1)->integer >= n) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "workers did not start";
      std::this_thread::sleep_for(20ms);
    }
  }

  void wait_for_lines(const std::filesystem::path& p, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (read_lines(p).size() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no job started";
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string redis_url_;
  std::string prefix_;
  std::filesystem::path dir_;
  vaxo_tasks::TaskRegistry registry_;
  std::unique_ptr<vaxo_tasks::TaskApp> app_;
  std::vector<std::unique_ptr<ChildProcess>> workers_;
};

TEST_F(QueueTest, PingReflectsLiveWorkers) {
  EXPECT_FALSE(app_->is_worker_available());  // nobody listens: answered without waiting
  auto& worker = start_worker();
  wait_for_workers(1);
  EXPECT_TRUE(app_->is_worker_available());
  EXPECT_TRUE(app_->is_worker_available());  // every call pings anew
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(10s), 0);
  EXPECT_FALSE(app_->is_worker_available());
}

TEST_F(QueueTest, FanOutAcrossTwoWorkersIsMergedOnce) {
  start_worker(2);
  start_worker(2);
  wait_for_workers(2);
  const auto marks = dir_ / "merge";
  std::vector<vaxo_tasks::Signature> group;
  for (int i = 0; i < 20; ++i)
    group.push_back(vaxo_tasks::signature("test.echo", Json{{"value", i}, {"sleep_ms", 40}}));
  auto r = app_->chord(group, vaxo_tasks::signature("test.sum", Json::array({Json{{"mark_file", marks.string()}}})));
  EXPECT_FALSE(r.id().empty());
  Json merged = r.get(30s);
  EXPECT_EQ(merged["sum"], 190);
  Json expected = Json::array();
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(merged["values"], expected);  // group order, whatever order the jobs ended in
  EXPECT_EQ(merged["pids"].size(), 2u) << merged.dump();
  std::this_thread::sleep_for(300ms);  // a second merge would have had time to run
  EXPECT_EQ(read_lines(marks), std::vector<std::string>{"merge"});
  EXPECT_TRUE(r.ready());
  EXPECT_TRUE(r.successful());
}

TEST_F(QueueTest, JobOfAKilledWorkerIsFinishedByAnother) {
  auto& first = start_worker();
  wait_for_workers(1);
  const auto marks = dir_ / "starts";
  auto r = app_->delay("test.echo", Json{{"value", "x"}, {"sleep_ms", 800}, {"mark_file", marks.string()}});
  wait_for_lines(marks, 1);
  auto& second = start_worker();
  wait_for_workers(2);
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait_exit(5s), 128 + SIGKILL);
  EXPECT_FALSE(r.ready());
  Json value = r.get(20s);
  EXPECT_EQ(value["value"], "x");
  EXPECT_EQ(value["pid"], static_cast<long long>(second.pid()));
  auto starts = read_lines(marks);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], std::to_string(first.pid()));
  EXPECT_EQ(starts[1], std::to_string(second.pid()));
}

TEST_F(QueueTest, LongJobOfALiveWorkerIsNotTakenTwice) {
  start_worker();
  start_worker();
  wait_for_workers(2);
  const auto marks = dir_ / "starts";
  // Runs for three visibility time-outs while its worker stays alive.
  auto r = app_->delay("test.echo", Json{{"value", 1}, {"sleep_ms", 3000}, {"mark_file", marks.string()}});
  EXPECT_EQ(r.get(20s)["value"], 1);
  EXPECT_EQ(read_lines(marks).size(), 1u);
}

TEST_F(QueueTest, RetriesOnTheQueue) {
  start_worker();
  wait_for_workers(1);
  auto ok = app_->delay("test.flaky", Json{{"fail_times", 2}});
  auto spent = app_->delay("test.flaky", Json{{"fail_times", 5}});
  EXPECT_EQ(ok.get(20s), (Json{{"attempts", 3}}));
  try {
    spent.get(20s);
    FAIL() << "expected the job to fail";
  } catch (const vaxo_tasks::TaskFailedError& e) {
    EXPECT_EQ(std::string(e.what()), "flaky failure");
  }
  EXPECT_TRUE(spent.failed());
}

TEST_F(QueueTest, FailedMemberFailsTheMerge) {
  start_worker(2);
  wait_for_workers(1);
  const auto marks = dir_ / "merge";
  std::vector<vaxo_tasks::Signature> group{
      vaxo_tasks::signature("test.echo", Json{{"value", 1}}),
      vaxo_tasks::signature("test.fail", Json{{"message", "repository gone"}}),
      vaxo_tasks::signature("test.echo", Json{{"value", 3}}),
  };
  auto r = app_->chord(group, vaxo_tasks::signature("test.sum", Json::array({Json{{"mark_file", marks.string()}}})));
  try {
    r.get(20s);
    FAIL() << "expected the chord to fail";
  } catch (const vaxo_tasks::TaskFailedError& e) {
    EXPECT_EQ(std::string(e.what()), "repository gone");
    EXPECT_EQ(e.status_code(), 404);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(read_lines(marks).empty());
}

TEST_F(QueueTest, SigtermLetsTheRunningJobFinish) {
  auto& worker = start_worker();
  wait_for_workers(1);
  const auto marks = dir_ / "starts";
  auto r = app_->delay("test.echo", Json{{"value", "done"}, {"sleep_ms", 700}, {"mark_file", marks.string()}});
  wait_for_lines(marks, 1);
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(10s), 0);
  ASSERT_TRUE(r.ready());  // finished before the process ended
  EXPECT_EQ(r.get()["value"], "done");
}

TEST_F(QueueTest, JobsReachTheAppServicesAndWaitingIsBounded) {
  start_worker();
  wait_for_workers(1);
  auto r = app_->delay("test.services",
                       Json{{"key", "k1"}, {"value", "v1"}, {"setting", "VAXO_TEST_TASK_SETTING"}});
  EXPECT_EQ(r.get(20s), (Json{{"cached", "v1"}, {"setting", "from-the-worker"}}));
  EXPECT_EQ(app_->result(r.id()).get(1s)["cached"], "v1");  // pollable by id

  // A job that is still running: waiting ends with a clear time-out error.
  auto slow = app_->delay("test.echo", Json{{"sleep_ms", 1500}});
  EXPECT_THROW(slow.get(100ms), vaxo_tasks::TaskTimeoutError);
  EXPECT_FALSE(app_->result(vaxo_tasks::new_task_id()).ready());  // unknown ids are pending
}

}  // namespace

namespace {

TEST_F(QueueTest, ConsumersOfStoppedWorkersAreForgottenButNotTheirJobs) {
  vaxo_tasks::RedisBroker broker(app_->options());
  vaxo_tasks::RedisConnection c(vaxo_tasks::RedisAddress::parse(redis_url_));
  broker.ensure_group(c);
  app_->delay("test.echo", Json{{"value", 1}});
  ASSERT_TRUE(broker.read(c, "holding", 100ms));         // one pending job
  EXPECT_FALSE(broker.read(c, "idle", 10ms).has_value());  // none
  std::this_thread::sleep_for(30ms);
  broker.forget_idle_consumers(c, 20ms);
  auto r = c.checked({"XINFO", "CONSUMERS", broker.stream_key(), vaxo_tasks::RedisBroker::kGroup});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(vaxo_tasks::reply_str(r.at(0)->element[1]), "holding");
}

}  // namespace

namespace {

// The error a job's handle raises, with its status.
std::pair<std::string, int> failure_of(const vaxo_tasks::AsyncResult& r, std::chrono::milliseconds timeout) {
  try {
    r.get(timeout);
  } catch (const vaxo_tasks::TaskFailedError& e) {
    return {e.what(), e.status_code()};
  }
  ADD_FAILURE() << "expected job " << r.id() << " to fail";
  return {};
}

TEST_F(QueueTest, SoftLimitFromTheSettingsEndsAJobWhoseGuardsSwallowErrors) {
  start_worker(1, {{"VAXO_TASK_SOFT_TIME_LIMIT", "0.3"}, {"VAXO_TASK_TIME_LIMIT", "30"}});
  wait_for_workers(1);
  // Forty items of 50 ms: past the limit each remaining item fails at once inside its guard and
  // the check before the end fails the job, which is not retried.
  auto r = app_->delay("test.items", Json{{"items", 40}, {"item_ms", 50}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(r, 20s), (std::pair<std::string, int>{"Soft time limit exceeded (0.3 s)", 504}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);  // not 40 x 50 ms
  EXPECT_EQ(app_->delay("test.items", Json{{"items", 2}, {"item_ms", 1}}).get(20s), (Json{{"done", 2}}));
}

TEST_F(QueueTest, RunPastTheHardLimitIsFailedOnceWhileTheWorkerGoesOn) {
  auto& worker = start_worker(1);  // one executor: serving anything later needs its replacement
  wait_for_workers(1);
  const auto marks = dir_ / "stuck";
  const auto merges = dir_ / "merge";
  std::vector<vaxo_tasks::Signature> group{
      vaxo_tasks::signature("test.echo", Json{{"value", 1}}),
      vaxo_tasks::signature("test.stuck", Json{{"sleep_ms", 1600}, {"mark_file", marks.string()}}),
  };
  auto chord = app_->chord(group, vaxo_tasks::signature("test.sum", Json::array({Json{{"mark_file", merges.string()}}})));
  EXPECT_EQ(failure_of(chord, 20s), (std::pair<std::string, int>{"Time limit exceeded (0.4 s)", 504}));

  // The stuck thread still sleeps; fresh executors serve the next jobs.
  const auto solo_marks = dir_ / "solo";
  auto solo = app_->delay("test.stuck", Json{{"sleep_ms", 1600}, {"mark_file", solo_marks.string()}});
  EXPECT_EQ(failure_of(solo, 20s).first, "Time limit exceeded (0.4 s)");
  Json echoed = app_->delay("test.echo", Json{{"value", "next"}}).get(20s);
  EXPECT_EQ(echoed["value"], "next");
  EXPECT_EQ(echoed["pid"], static_cast<long long>(worker.pid()));
  EXPECT_LT(read_lines(marks).size(), 2u) << "the stuck run should still be going";

  // When the abandoned runs end, their outcomes are dropped: no merge, no second result, and
  // the jobs are not taken again once they have been idle for the visibility time-out.
  wait_for_lines(marks, 2);
  wait_for_lines(solo_marks, 2);
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::string> one_run{std::to_string(worker.pid()), "end"};
  EXPECT_EQ(read_lines(marks), one_run);
  EXPECT_EQ(read_lines(solo_marks), one_run);
  EXPECT_TRUE(read_lines(merges).empty());
  EXPECT_EQ(chord.outcome().error, "Time limit exceeded (0.4 s)");
  EXPECT_EQ(solo.outcome().error, "Time limit exceeded (0.4 s)");

  // A stop with an abandoned run still going ends the process at once and cleanly.
  auto again = app_->delay("test.stuck", Json{{"sleep_ms", 5000}});
  EXPECT_EQ(failure_of(again, 20s).first, "Time limit exceeded (0.4 s)");
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(4s), 0);
}

TEST_F(QueueTest, JobThatKeepsKillingItsWorkersIsFailedAtTheDeliveryCap) {
  const std::map<std::string, std::string> settings{{"VAXO_TASK_MAX_DELIVERIES", "2"}};
  const auto marks = dir_ / "aborts";
  const auto merges = dir_ / "merge";
  std::vector<vaxo_tasks::Signature> group{
      vaxo_tasks::signature("test.echo", Json{{"value", 1}}),
      vaxo_tasks::signature("test.abort", Json{{"mark_file", marks.string()}}),
  };
  auto chord = app_->chord(group, vaxo_tasks::signature("test.sum", Json::array({Json{{"mark_file", merges.string()}}})));
  // Two workers in turn take the job and die of it; each dead worker is replaced.
  for (std::size_t taken = 1; taken <= 2; ++taken) {
    auto& worker = start_worker(1, settings);
    wait_for_lines(marks, taken);
    EXPECT_EQ(worker.wait_exit(10s), 128 + SIGABRT);
  }
  EXPECT_FALSE(chord.ready());
  auto other = app_->delay("test.echo", Json{{"value", "other"}});
  auto& last = start_worker(1, settings);
  // The third take fails the job instead of running it, and the chord with it.
  EXPECT_EQ(failure_of(chord, 20s).first, "Job was delivered 2 times without finishing");
  EXPECT_EQ(other.get(20s)["value"], "other");
  std::this_thread::sleep_for(1500ms);  // a further take would have happened by now
  EXPECT_EQ(read_lines(marks).size(), 2u);
  EXPECT_TRUE(read_lines(merges).empty());
  EXPECT_FALSE(last.wait_exit(0ms).has_value());  // the worker goes on
  EXPECT_EQ(app_->delay("test.echo", Json{{"value", 2}}).get(20s)["value"], 2);
}

}  // namespace
