#include "vaxo_core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "vaxo_core/exceptions.h"
#include <thread>

#include "vaxo_core/config_service.h"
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
};

TEST(ChildProcessTest, FailuresAndLimitsAreReportedNotThrown) {
  const std::vector<FailureCase> cases = {
      {"exit status with stderr", {"sh", "-c", "echo partial; printf 'warning: odd\\n  bad input  \\n' >&2; exit 3"}, "", 10s, 0, 1024,
       ChildLimit::none, "exited with status 3: bad input"},
      {"crash", {"sh", "-c", "kill -SEGV $$"}, "", 10s, 0, 1024, ChildLimit::none, "killed by signal 11"},
      {"wall clock", {"sleep", "30"}, "", 200ms, 0, 1024, ChildLimit::time, "timed out after 0.2 s"},
      {"output cap", {"head", "-c", "10000000", "/dev/zero"}, "", 10s, 0, 1 << 20, ChildLimit::output,
       "output larger than 1048576 bytes"},
      {"address space", {"/usr/bin/perl", "-e", "$x = 'a' x 200_000_000; print length($x)"}, "", 10s, 64u << 20,
       1024, ChildLimit::none, "exited with status"},
      {"child ignores its input", {"true"}, std::string(8u << 20, 'x'), 10s, 0, 1024, ChildLimit::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcessOptions options;
    options.input = c.input;
    options.timeout = c.timeout;
    options.memory_bytes = c.memory_bytes;
    options.max_output_bytes = c.max_output_bytes;
    auto started = std::chrono::steady_clock::now();
    auto result = run_child_process(c.argv, options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(result.limit, c.limit);
    EXPECT_EQ(result.failure_text().rfind(c.failure_text_start, 0), 0u) << result.failure_text();
    EXPECT_LE(result.out.size(), c.max_output_bytes);
  }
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
  EXPECT_EQ(defaults.memory_bytes, 1073741824u);
  EXPECT_EQ(defaults.max_output_bytes, 8u << 20);
  config.set_override("VAXO_CONVERT_TIMEOUT_SECONDS", "2");
  config.set_override("VAXO_CONVERT_MEMORY_BYTES", "5000000");
  config.set_override("VAXO_CONVERT_MAX_OUTPUT_BYTES", "4096");
  auto set = vaxo_core::conversion_options(config);
  EXPECT_EQ(set.timeout, 2s);
  EXPECT_EQ(set.memory_bytes, 5000000u);
  EXPECT_EQ(set.max_output_bytes, 4096u);
  // 0 means no limit for time and memory; an output cap of 0 would refuse every conversion.
  config.set_override("VAXO_CONVERT_TIMEOUT_SECONDS", "0");
  config.set_override("VAXO_CONVERT_MEMORY_BYTES", "0");
  EXPECT_EQ(vaxo_core::conversion_options(config).timeout, 0s);
  config.set_override("VAXO_CONVERT_MAX_OUTPUT_BYTES", "0");
  EXPECT_THROW(vaxo_core::conversion_options(config), vaxo_core::ConfigurationError);
}

}  // namespace
