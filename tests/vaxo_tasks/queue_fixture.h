/*
 * Each test gets its own key prefix, mark folder and app that enqueues jobs, while the jobs run in
 * worker processes started on demand with the same Redis URL and prefix. A test usually starts
 * workers, waits until they listen, enqueues through the app, then reads the results or the lines
 * the jobs left in mark files. Tear-down kills the workers before it removes the keys and the
 * folder they use.
 */
#pragma once
// The fixture of the queue tests: a real Redis under a prefix of its own, the test worker
// program started as child processes, and a folder for the marks the test tasks leave.
#include <gtest/gtest.h>
#include <fcntl.h>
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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_keys.h"
#include "support/services.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/redis.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker/test_tasks.h"

extern char** environ;

namespace vaxo_tasks_test {

using namespace std::chrono_literals;

// A child process that is killed and reaped on every path out of the test; its standard error
// goes to `output` when one is named.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::map<std::string, std::string>& overrides,
               const std::string& output = "") {
    // Inherited entries that an override names are left out, so no name appears twice: with
    // VAXO_LOG_LEVEL overridden, the parent's own VAXO_LOG_LEVEL entry is dropped and only the new
    // one is passed.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers lead into the strings of env, which must not change from here until the spawn;
    // the list ends with a null pointer.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed spawn leaves -1, which running() rejects. That check matters: kill with pid -1
    // would signal every process the user may signal.
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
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
  // True until wait_exit() has reaped the child, even if it has already died. Until then the
  // system cannot give its pid to another process, so a late signal hits no stranger.
  bool running() const { return pid_ > 0 && !exit_code_; }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  // The exit code (128 + signal when killed), or nothing when still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    // The child is polled before the clock is checked, so a timeout of 0 ms still looks once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // A child killed by SIGKILL (9) gives 137. The stored code also answers later calls, as a
        // child can be reaped only once.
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

// A missing file reads as no lines, so a mark file that no job has written counts as empty.
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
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
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char dir_template[] = "/tmp/vaxo-tasks-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    vaxo_tasks_test::register_test_tasks(registry_);
    vaxo_tasks::TaskQueueOptions o;
    o.redis_url = redis_url_;
    o.prefix = prefix_;
    // Equals the VAXO_TASK_VISIBILITY_TIMEOUT that start_worker() passes; tests choose their
    // sleeps by this one second.
    o.visibility_timeout_seconds = 1.0;
    o.result_ttl_seconds = 600;
    app_ = std::make_unique<vaxo_tasks::TaskApp>(o, nullptr, std::make_shared<vaxo_core::ConfigService>(),
                                                 registry_);
  }

  void TearDown() override {
    workers_.clear();  // kills what still runs
    // Empty when SetUp ended before it had a URL.
    if (!redis_url_.empty()) {
      try {
        vaxo_test::delete_redis_keys(redis_url_, prefix_);
      } catch (const std::exception&) {
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  ChildProcess& start_worker(int concurrency = 1, const std::map<std::string, std::string>& settings = {},
                             const std::string& output = "") {
    std::map<std::string, std::string> env{
        {"VAXO_REDIS_URL", redis_url_},
        {"VAXO_TASK_PREFIX", prefix_},
        {"VAXO_REDIS_PREFIX", prefix_ + ":cache"},
        {"VAXO_TASK_VISIBILITY_TIMEOUT", "1"},
        {"VAXO_WORKER_CONCURRENCY", std::to_string(concurrency)},
        {"VAXO_TEST_TASK_SETTING", "from-the-worker"},
        {"VAXO_LOG_LEVEL", "error"},
    };
    // Applied last, so a test's settings win over the defaults above.
    for (const auto& [k, v] : settings) env[k] = v;
    workers_.push_back(std::make_unique<ChildProcess>(VAXO_TASKS_TEST_WORKER, env, output));
    EXPECT_GT(workers_.back()->pid(), 0);
    // The reference outlives later starts, since the vector holds pointers. The worker may not be
    // listening yet.
    return *workers_.back();
  }

  // Waits until `n` workers listen for pings.
  void wait_for_workers(long long n) {
    vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      auto r = c.checked({"PUBSUB", "NUMSUB", prefix_ + ":control"});
      // The reply is the channel's name and its subscriber count, so n is the total, not the
      // number newly started.
      if (r.size() == 2 && r.at(1)->integer >= n) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "workers did not start";
      std::this_thread::sleep_for(20ms);
    }
  }

  void wait_for_lines(const std::filesystem::path& p, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (read_lines(p).size() < n) {
      // A failed ASSERT leaves only this helper; the calling test goes on.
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

}  // namespace vaxo_tasks_test
