#include "vaxo_core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "support/process_end.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/memory_budget.h"
#include "vaxo_core/temp_dir.h"
#include "vaxo_core/time_limit.h"

namespace {

using vaxo_core::ChildLimit;
using vaxo_core::ChildProcessOptions;
using vaxo_core::run_child_process;
using namespace std::chrono_literals;

ChildProcessOptions quick_options() {
  ChildProcessOptions options;
  options.timeout = 10s;
  return options;
}

// A child that starts `sleep 30` in the background (in its own process group) and writes its id
// into the FIFO `fifo`, then waits; `read_background_pid` reads the id once the child has written it.
std::vector<std::string> child_with_background_sleep(const std::filesystem::path& fifo) {
  return {"sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", fifo.string()};
}
pid_t read_background_pid(const std::filesystem::path& fifo) {
  std::ifstream in(fifo);  // opens once the child opens it to write
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(ChildProcessTest, PassesInputOnStdinAndReadsLargeStdoutAndStderrAtOnce) {
  // cat echoes 4 MiB while a background head writes 4 MiB to stderr at the same time: neither pipe may
  // fill up and stall the other or the input.
  auto options = quick_options();
  options.input.assign(4u << 20, 'x');
  options.input.back() = 'y';
  auto result = run_child_process({"sh", "-c", "head -c 4194304 /dev/zero >&2 & cat; wait"}, options);
  ASSERT_TRUE(result.succeeded()) << result.failure_text();
  EXPECT_EQ(result.out.size(), options.input.size());
  EXPECT_TRUE(result.out == options.input);
  EXPECT_EQ(result.err.size(), options.max_error_bytes);
}

TEST(ChildProcessTest, InputFileIsPrivateAndRemovedAfterwards) {
  auto options = quick_options();
  options.input = "file bytes";
  options.input_file = true;
  options.input_file_name = "deck.pptx";
  auto result =
      run_child_process({"sh", "-c", "echo \"$1\"; stat -c %a \"$1\" \"$(dirname \"$1\")\"; cat \"$1\"", "sh", "{input}"},
                        options);
  ASSERT_TRUE(result.succeeded()) << result.failure_text();
  std::istringstream lines(result.out);
  std::string path, file_mode, folder_mode, content;
  std::getline(lines, path);
  std::getline(lines, file_mode);
  std::getline(lines, folder_mode);
  std::getline(lines, content);
  EXPECT_EQ(std::filesystem::path(path).filename(), "deck.pptx");
  EXPECT_EQ(file_mode, "600");
  EXPECT_EQ(folder_mode, "700");
  EXPECT_EQ(content, "file bytes");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

TEST(ChildProcessTest, ChildSeesOnlyItsOwnEnvironmentFolderAndDescriptors) {
  ::setenv("VAXO_CHILD_TEST_SECRET", "hunter2", 1);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  TempDir dir;
  auto options = quick_options();
  options.working_directory = dir.path().string();
  options.environment = {"EXTRA=1"};
  auto result = run_child_process({"sh", "-c", "env; pwd; ls /proc/$$/fd"}, options);
  ::close(leaked);
  ::unsetenv("VAXO_CHILD_TEST_SECRET");
  ASSERT_TRUE(result.succeeded()) << result.failure_text();
  EXPECT_EQ(result.out.find("hunter2"), std::string::npos);
  EXPECT_NE(result.out.find("LANG=C.UTF-8\n"), std::string::npos);
  EXPECT_NE(result.out.find("EXTRA=1\n"), std::string::npos);
  EXPECT_NE(result.out.find(dir.path().string() + "\n"), std::string::npos);
  // The descriptor opened above without close-on-exec must not reach the child.
  EXPECT_EQ(result.out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << result.out;
}

struct FailureCase {
  const char* name;
  std::vector<std::string> argv;
  std::string input;
  std::chrono::milliseconds timeout;
  std::uint64_t memory_bytes;
  std::size_t max_output_bytes;
  ChildLimit limit;
  const char* failure_text_start;
  std::vector<int> memory_exit_statuses = {};
  bool stopped_from_outside = false;
};

TEST(ChildProcessTest, FailuresAndLimitsAreReportedNotThrown) {
  const std::vector<FailureCase> cases = {
      {"exit status with stderr", {"sh", "-c", "echo partial; printf 'warning: odd\\n  bad input  \\n' >&2; exit 3"}, "", 10s, 0, 1024,
       ChildLimit::none, "exited with status 3: bad input"},
      {"crash", {"sh", "-c", "kill -SEGV $$"}, "", 10s, 0, 1024, ChildLimit::none, "killed by signal 11"},
      {"abort", {"sh", "-c", "kill -ABRT $$"}, "", 10s, 64u << 20, 1024, ChildLimit::none, "killed by signal 6 (Aborted)",
       {251}},
      {"a signal nobody stops a process with", {"sh", "-c", "kill -USR1 $$"}, "", 10s, 0, 1024, ChildLimit::none,
       "killed by signal 10 (User defined signal 1)"},
      // Killed by someone else (as the kernel's out-of-memory killer kills), not by a limit.
      {"stopped from outside", {"sh", "-c", "kill -KILL $$"}, "", 10s, 64u << 20, 1024, ChildLimit::none,
       "was stopped from outside by signal 9 (Killed)", {251}, true},
      {"terminated from outside", {"sh", "-c", "kill -TERM $$"}, "", 10s, 0, 1024, ChildLimit::none,
       "was stopped from outside by signal 15 (Terminated)", {}, true},
      {"hung up from outside", {"sh", "-c", "kill -HUP $$"}, "", 10s, 0, 1024, ChildLimit::none,
       "was stopped from outside by signal 1 (Hangup)", {}, true},
      {"wall clock", {"sleep", "30"}, "", 200ms, 0, 1024, ChildLimit::time, "timed out after 0.2 s"},
      {"output cap", {"head", "-c", "10000000", "/dev/zero"}, "", 10s, 0, 1 << 20, ChildLimit::output,
       "output larger than 1048576 bytes"},
      // Out of memory as the program tells it: by the exit status it keeps for that.
      {"memory", {"sh", "-c", "echo 'heap gone' >&2; exit 251"}, "", 10s, 64u << 20, 1024, ChildLimit::memory,
       "ran out of its memory limit of 67108864 bytes (64 MiB)", {251}},
      {"that status without a memory limit", {"sh", "-c", "exit 251"}, "", 10s, 0, 1024, ChildLimit::none,
       "exited with status 251", {251}},
      {"another status under a memory limit", {"sh", "-c", "exit 1"}, "", 10s, 64u << 20, 1024, ChildLimit::none,
       "exited with status 1", {251}},
      // What a program writes is its own: a converter quoting its input says anything.
      {"words of an allocation failure", {"sh", "-c", "echo 'slide Cannot allocate memory has no part' >&2; exit 1"},
       "", 10s, 64u << 20, 1024, ChildLimit::none, "exited with status 1: slide Cannot allocate memory has no part",
       {251}},
      {"words of a runtime's heap", {"sh", "-c", "printf 'Heap exhausted;\\nstd::bad_alloc\\n' >&2; exit 2"}, "", 10s,
       64u << 20, 1024, ChildLimit::none, "exited with status 2: std::bad_alloc", {251}},
      {"child ignores its input", {"true"}, std::string(8u << 20, 'x'), 10s, 0, 1024, ChildLimit::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcessOptions options;
    options.input = c.input;
    options.timeout = c.timeout;
    options.memory_bytes = c.memory_bytes;
    options.max_output_bytes = c.max_output_bytes;
    options.memory_exit_statuses = c.memory_exit_statuses;
    auto started = std::chrono::steady_clock::now();
    auto result = run_child_process(c.argv, options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(result.limit, c.limit);
    EXPECT_EQ(result.failure_text().rfind(c.failure_text_start, 0), 0u) << result.failure_text();
    EXPECT_EQ(result.stopped_from_outside(), c.stopped_from_outside);
    EXPECT_LE(result.out.size(), c.max_output_bytes);
  }
}

// A child whose end cannot be read (here: reaped by the kernel, as SIGCHLD is ignored) is no
// success: running it fails.
TEST(ChildProcessTest, AChildWhoseEndCannotBeReadIsNoSuccess) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  std::optional<std::system_error> failed;
  try {
    run_child_process({"true"}, quick_options());
  } catch (const std::system_error& e) {
    failed = e;
  }
  ::sigaction(SIGCHLD, &before, nullptr);
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(std::string(failed->what()).find("Cannot wait for true"), std::string::npos) << failed->what();
}

// A real allocation failure under the memory limit: told as such when the program's runtime has
// a status for it, a plain failure otherwise (perl's "Out of memory!" is only words).
TEST(ChildProcessTest, RunningOutOfTheMemoryLimitIsToldByTheProgramsStatus) {
  ChildProcessOptions options;
  options.memory_bytes = 64u << 20;
  const std::vector<std::string> perl = {"/usr/bin/perl", "-e", "$x = 'a' x $ARGV[0]; print length($x)", "200000000"};
  auto result = run_child_process(perl, options);
  EXPECT_EQ(result.limit, ChildLimit::none);
  EXPECT_NE(result.exit_status, 0);
  EXPECT_NE(result.err.find("Out of memory"), std::string::npos) << result.err;
  options.memory_exit_statuses = {result.exit_status};
  result = run_child_process(perl, options);
  EXPECT_EQ(result.limit, ChildLimit::memory);
  EXPECT_EQ(result.failure_text(), "ran out of its memory limit of 67108864 bytes (64 MiB)");
}

// Under a memory limit a signal that a refused allocation ends a program with (an uncaught
// std::bad_alloc aborts, a null pointer from a refused allocation faults) is the limit once the
// child had held much of it (here 30 MB of 64 MiB); at a program's usual size, without a limit,
// or by a signal no allocation raises, it is a crash.
TEST(ChildProcessTest, ASignalIsTheMemoryLimitOnlyForAChildThatHeldMuchOfIt) {
  const struct {
    const char* name;
    const char* signal;
    const char* bytes;
    std::uint64_t memory_bytes;
    ChildLimit limit;
  } cases[] = {
      {"abort after holding much", "ABRT", "30000000", 64u << 20, ChildLimit::memory},
      {"segmentation fault after holding much", "SEGV", "30000000", 64u << 20, ChildLimit::memory},
      {"abort at its usual size", "ABRT", "1", 64u << 20, ChildLimit::none},
      {"abort after holding much without a limit", "ABRT", "30000000", 0, ChildLimit::none},
      {"a signal no allocation raises", "USR1", "30000000", 64u << 20, ChildLimit::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = quick_options();
    options.memory_bytes = c.memory_bytes;
    // Holds the bytes a moment (the runner reads the memory while the child runs), then ends.
    auto result = run_child_process(
        {"/usr/bin/perl", "-e", "$x = 'a'; $x x= $ARGV[0]; select(undef, undef, undef, 0.3); kill $ARGV[1], $$",
         c.bytes, c.signal},
        options);
    EXPECT_GT(result.signal, 0);
    EXPECT_EQ(result.limit, c.limit) << result.failure_text() << ", held " << result.peak_memory_bytes;
    if (c.limit == ChildLimit::memory) {
      EXPECT_EQ(result.failure_text(), "ran out of its memory limit of 67108864 bytes (64 MiB)");
    } else {
      EXPECT_EQ(result.failure_text().rfind("killed by signal", 0), 0u) << result.failure_text();
    }
  }
}

// A thread whose work is stopped (the server stopping a request's work) ends its child with the
// child's whole group at once, and the stop is its error.
TEST(ChildProcessTest, StoppingTheWorkEndsTheChildAndItsGroupAtOnce) {
  TempDir dir;
  const auto fifo = dir.path() / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::string stopped;
  std::thread runner([&] {
    const vaxo_core::ScopedStopFlag stoppable(&stop, "stopped for the test");
    try {
      auto result = run_child_process(child_with_background_sleep(fifo), quick_options());
      stopped = "not stopped: " + result.failure_text();
    } catch (const vaxo_core::WorkStopped& e) {
      stopped = e.what();
    }
  });
  const pid_t background = read_background_pid(fifo);
  ASSERT_GT(background, 0);
  const auto started = std::chrono::steady_clock::now();
  stop = true;
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(stopped, "stopped for the test");
  EXPECT_TRUE(vaxo_test::ends_within(background, 5000ms)) << "process " << background << " survived";
}

// A process on its way out ends every child still running with its group, reaped by its
// runner, and starts none after. Run in a process of its own: it closes the process's children
// for good.
TEST(ChildProcessDeathTest, AProcessOnItsWayOutEndsItsChildrenAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        const auto fifo = dir.path() / "started";
        if (::mkfifo(fifo.c_str(), 0600) != 0) std::_Exit(10);
        vaxo_core::ChildProcessResult result;
        std::thread runner([&] { result = run_child_process(child_with_background_sleep(fifo), quick_options()); });
        const pid_t background = read_background_pid(fifo);
        const bool reaped = vaxo_core::stop_child_processes(std::chrono::steady_clock::now() + 5s);
        runner.join();
        if (!reaped) std::_Exit(11);
        if (!result.stopped_from_outside()) std::_Exit(12);
        if (!vaxo_test::ends_within(background, 5000ms)) std::_Exit(13);
        try {
          run_child_process({"true"}, quick_options());
          std::_Exit(14);
        } catch (const vaxo_core::InfrastructureError&) {
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcessTest, TimeLimitKillsTheWholeProcessGroup) {
  TempDir dir;
  auto pid_file = dir.path() / "pid";
  ChildProcessOptions options;
  options.timeout = 300ms;
  // The background sleep keeps stdout open and outlives its parent unless the group is killed.
  auto result = run_child_process({"sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file.string()}, options);
  EXPECT_EQ(result.limit, ChildLimit::time);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "process " << grandchild << " survived";
}

TEST(ChildProcessTest, DeadlineOrTheThreadsSoftTimeLimitBoundsTheChildBeforeItsTimeout) {
  {
    auto options = quick_options();
    options.deadline = std::chrono::steady_clock::now() + 200ms;
    auto result = run_child_process({"sleep", "30"}, options);
    EXPECT_EQ(result.limit, ChildLimit::time);
    EXPECT_LT(result.elapsed, 5s);
  }
  {
    vaxo_core::ScopedSoftTimeLimit limit(0.2);
    auto result = run_child_process({"sleep", "30"}, quick_options());
    EXPECT_EQ(result.limit, ChildLimit::time);
    EXPECT_LT(result.elapsed, 5s);
  }
}

// The child's own limit takes the place of a route's default limit, whose clock stands still
// meanwhile; under a job's own limit the earlier one still ends it (above).
TEST(ChildProcessTest, TheChildsOwnTimeLimitReplacesADefaultLimit) {
  vaxo_core::ScopedDefaultTimeLimit route(0.3);
  auto options = quick_options();
  options.timeout = 5s;
  auto result = run_child_process({"sleep", "0.6"}, options);
  EXPECT_TRUE(result.succeeded()) << result.failure_text();
  EXPECT_NO_THROW(vaxo_core::check_soft_time_limit()) << "the route's clock ran while the child did";
  std::this_thread::sleep_for(400ms);
  EXPECT_THROW(vaxo_core::check_soft_time_limit(), vaxo_core::SoftTimeLimitExceeded);
}

// Children with a budget reserve their memory limit before they start: with room for two, no
// more than two run at once, a need beyond the whole budget starts nothing, and no room within
// the wait is refused before the child starts.
TEST(ChildProcessTest, ChildrenDrawOnTheConversionBudget) {
  TempDir dir;
  auto& budget = vaxo_core::conversion_memory_budget();
  auto options = quick_options();
  options.memory_bytes = 64u << 20;
  options.budget_bytes = (64u << 20) * 5 / 2;
  options.budget_wait = 10s;
  // Each child leaves a mark while it runs and prints how many marks it saw.
  const std::vector<std::string> argv = {
      "sh", "-c", "touch \"$1/$$\"; sleep 0.2; ls \"$1\" | wc -l; rm \"$1/$$\"", "sh", dir.path().string()};
  std::vector<std::thread> threads;
  std::vector<std::string> seen(6);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto result = run_child_process(argv, options);
      seen[i] = result.succeeded() ? result.out : "failed: " + result.failure_text();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& count : seen) EXPECT_TRUE(count == "1\n" || count == "2\n") << count;
  EXPECT_EQ(budget.in_use(), 0u);

  const auto marker = dir.path() / "started";
  const std::vector<std::string> marking = {"sh", "-c", "touch \"$1\"", "sh", marker.string()};
  auto too_large = options;
  too_large.memory_bytes = options.budget_bytes + 1;
  EXPECT_THROW(run_child_process(marking, too_large), vaxo_core::MemoryLimitExceeded);
  auto impatient = options;
  impatient.budget_wait = 0ms;
  {
    auto held = budget.reserve(options.budget_bytes, options.budget_bytes, 0ms);
    EXPECT_THROW(run_child_process(marking, impatient), vaxo_core::MemoryBudgetBusy);
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a refused child started";
  EXPECT_TRUE(run_child_process(marking, impatient).succeeded());
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ChildProcessTest, GhcHeapArgumentsLeaveRoomOutsideTheHeap) {
  EXPECT_TRUE(vaxo_core::ghc_heap_arguments(0).empty());
  EXPECT_EQ(vaxo_core::ghc_heap_arguments(32u << 20), (std::vector<std::string>{"+RTS", "-M16777216", "-RTS"}));
  // 1 GiB: (1 GiB - 128 MiB) * 8 / 9.
  EXPECT_EQ(vaxo_core::ghc_heap_arguments(1u << 30), (std::vector<std::string>{"+RTS", "-M835132528", "-RTS"}));
}

TEST(ChildProcessTest, ManyThreadsRunChildrenAtOnceWithoutCrossTalk) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(12);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([i, &outputs] {
      for (int round = 0; round < 5; ++round) {
        auto options = quick_options();
        options.input = std::string(100000 + i, static_cast<char>('a' + i));
        auto result = run_child_process({"cat"}, options);
        if (!result.succeeded() || result.out != options.input) {
          outputs[i] = "mismatch: " + result.failure_text();
          return;
        }
      }
      outputs[i] = "ok";
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& output : outputs) EXPECT_EQ(output, "ok");
}

TEST(ChildProcessTest, ProgramThatCannotStartOrAnInputNameOutsideItsFolderThrows) {
  EXPECT_THROW(run_child_process({"vaxo-no-such-program"}, quick_options()), std::system_error);
  EXPECT_THROW(run_child_process({"/proc/self"}, quick_options()), std::system_error);
  EXPECT_THROW(run_child_process({}, quick_options()), std::invalid_argument);
  auto escaping = quick_options();
  escaping.input_file = true;
  escaping.input_file_name = "../outside";
  EXPECT_THROW(run_child_process({"cat", "{input}"}, escaping), std::invalid_argument);
}

TEST(ChildProcessTest, ConversionOptionsComeFromTheSettings) {
  vaxo_core::ConfigService config;
  auto defaults = vaxo_core::conversion_options(config);
  EXPECT_EQ(defaults.timeout, 60s);
  EXPECT_EQ(defaults.memory_bytes, 268435456u);
  EXPECT_EQ(defaults.max_output_bytes, 8u << 20);
  EXPECT_EQ(defaults.budget_bytes, vaxo_core::default_conversion_budget_bytes());
  EXPECT_EQ(defaults.budget_wait, 30s);
  config.set_override("VAXO_CONVERT_TIMEOUT_SECONDS", "2");
  config.set_override("VAXO_CONVERT_MEMORY_BYTES", "5000000");
  config.set_override("VAXO_CONVERT_MAX_OUTPUT_BYTES", "4096");
  config.set_override("VAXO_CONVERT_BUDGET_BYTES", "6442450944");
  config.set_override("VAXO_CONVERT_BUDGET_WAIT_SECONDS", "5");
  auto set = vaxo_core::conversion_options(config);
  EXPECT_EQ(set.timeout, 2s);
  EXPECT_EQ(set.memory_bytes, 5000000u);
  EXPECT_EQ(set.max_output_bytes, 4096u);
  EXPECT_EQ(set.budget_bytes, 6442450944u);
  EXPECT_EQ(set.budget_wait, 5s);
  for (const char* setting : {"VAXO_CONVERT_BUDGET_BYTES", "VAXO_CONVERT_BUDGET_WAIT_SECONDS"}) {
    vaxo_core::ConfigService bad;
    bad.set_override(setting, "-1");
    EXPECT_THROW(vaxo_core::conversion_options(bad), vaxo_core::ConfigurationError) << setting;
  }
  // 0 means no limit for time and memory; an output cap of 0 would refuse every conversion.
  config.set_override("VAXO_CONVERT_TIMEOUT_SECONDS", "0");
  config.set_override("VAXO_CONVERT_MEMORY_BYTES", "0");
  EXPECT_EQ(vaxo_core::conversion_options(config).timeout, 0s);
  config.set_override("VAXO_CONVERT_MAX_OUTPUT_BYTES", "0");
  EXPECT_THROW(vaxo_core::conversion_options(config), vaxo_core::ConfigurationError);
}

}  // namespace
