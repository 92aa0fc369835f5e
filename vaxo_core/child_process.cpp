#include "vaxo_core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "vaxo_core/config_service.h"
#include "vaxo_core/descriptor.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/memory_budget.h"
#include "vaxo_core/time_limit.h"

namespace vaxo_core {
namespace {

using Clock = std::chrono::steady_clock;

std::system_error system_failure(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

using Fd = Descriptor;

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw system_failure(errno, "Cannot create a pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw system_failure(errno, "Cannot configure a pipe");
  }
}

// A private folder (0700) for the child's input file and its working folder, removed with
// everything in it when the call ends.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-child-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw system_failure(errno, "Cannot create a temporary folder");
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

void write_private_file(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw system_failure(errno, "Cannot create the input file");
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_failure(errno, "Cannot write the input file");
    }
    written += static_cast<std::size_t>(n);
  }
}

std::string search_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
}

std::string resolve_program(const std::string& name, const std::string& path_list) {
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw system_failure(ENOENT, "Program not found: " + name);
}

// Everything the child needs, prepared before it starts so that it only makes system calls.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* directory = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
  rlimit memory{};
  bool limit_memory = false;
  pid_t parent = 0;  // this process, which the child dies with
};

// Runs in the child between clone and exec, in the parent's memory: system calls only, and
// nothing written but its own stack.
[[noreturn]] void exec_child(const ChildPlan& plan) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The child dies with the server, a kill -9 of it too. The signal comes when the thread that
  // made the child ends, which is right here: that thread waits in run_child_process until the
  // child is reaped, so it ends first only when the whole process does. A server that died
  // before this call left the child to another parent already: it goes at once.
  int error = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
  if (error == 0 && ::getppid() != plan.parent) ::_exit(127);
  if (error == 0 && ::setpgid(0, 0) != 0) error = errno;
  if (error == 0 && (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0)) {
    error = errno;
  }
  if (error == 0 && plan.directory != nullptr && ::chdir(plan.directory) != 0) error = errno;
  if (error == 0 && plan.limit_memory && ::setrlimit(RLIMIT_DATA, &plan.memory) != 0) error = errno;
  if (error == 0) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // Every descriptor above the standard three: ours are close-on-exec already, but another
    // thread may have opened one without that flag.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) {
        if (fd != plan.report_fd) ::close(fd);
      }
    }
    ::execve(plan.program, plan.argv, plan.envp);
    error = errno;
  }
  ssize_t ignored = ::write(plan.report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

int child_main(void* plan) { exec_child(*static_cast<const ChildPlan*>(plan)); }

// Blocks every signal on this thread while it lives, so the child cannot run one of the server's
// handlers before it resets them.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t previous_;
};

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The last line of standard error (where tools put the reason after any warnings), at most 500
// bytes of its end.
std::string last_error_line(const std::string& err) {
  std::string detail = trimmed(err);
  auto line_start = detail.find_last_of('\n');
  if (line_start != std::string::npos) detail = trimmed(detail.substr(line_start + 1));
  constexpr std::size_t kMaxDetail = 500;
  if (detail.size() > kMaxDetail) detail = detail.substr(detail.size() - kMaxDetail);
  return detail;
}

// The children started here and not yet reaped, each the leader of its own process group, so
// that a process on its way out ends them all (stop_child_processes, kill_child_processes). A
// child leaves the set before its runner reaps it, so no group id the set holds can name another
// process's group.
class LiveChildren {
 public:
  static LiveChildren& all() {
    static LiveChildren* const live = new LiveChildren;  // never destroyed: used until _exit
    return *live;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // A child added once the process ends its children is killed at once.
  void add(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      pids_.insert(pid);
      if (!closed_) return;
    }
    kill_group(pid);
  }
  void remove(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      pids_.erase(pid);
    }
    changed_.notify_all();
  }
  void kill_all() noexcept {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (pid_t pid : pids_) kill_group(pid);
  }
  bool wait_reaped(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return pids_.empty(); });
  }

 private:
  static void kill_group(pid_t pid) noexcept {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_set<pid_t> pids_;
  bool closed_ = false;
};

// A child in LiveChildren until it is reaped (`end` right before the reaping).
class LiveChild {
 public:
  explicit LiveChild(pid_t pid) : pid_(pid) { LiveChildren::all().add(pid); }
  ~LiveChild() { end(); }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  void end() {
    if (pid_ > 0) LiveChildren::all().remove(pid_);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// How often a child under a memory limit has its memory read while it runs.
constexpr std::chrono::milliseconds kMemorySampleInterval{50};

// The most resident memory the program a child runs has held so far: the kernel's high-water
// mark for it (VmHWM in /proc/<pid>/status, of the memory the program has since its exec); 0 when
// it cannot be read (the child has ended). `proc_dir` is the child's /proc folder, opened while
// the child could not have been reaped, so that it never reads another process of the same id.
std::uint64_t peak_resident_bytes(int proc_dir) {
  Fd status(::openat(proc_dir, "status", O_RDONLY | O_CLOEXEC));
  if (!status) return 0;
  char text[4096];
  const ssize_t got = ::read(status.get(), text, sizeof text - 1);
  if (got <= 0) return 0;
  const std::string_view lines(text, static_cast<std::size_t>(got));
  constexpr std::string_view kField = "\nVmHWM:";
  const auto at = lines.find(kField);
  if (at == std::string_view::npos) return 0;
  std::size_t start = lines.find_first_not_of(" \t", at + kField.size());
  if (start == std::string_view::npos) return 0;
  std::uint64_t kilobytes = 0;
  if (std::from_chars(lines.data() + start, lines.data() + lines.size(), kilobytes).ec != std::errc()) return 0;
  return kilobytes * 1024;
}

// Whether a child under a memory limit that no limit of ours ended ran out of that limit, told
// from what happened, never from what it wrote:
//   - it exited with a status by which its program tells so (`memory_exit_statuses`), or
//   - a signal a refused allocation ends a program with (SIGABRT: an allocation failure raised
//     and not caught, std::bad_alloc; SIGSEGV or SIGBUS: a null pointer from a refused
//     allocation used) ended it after it had held at least a third of its limit. A program
//     whose buffer grows by doubling is refused the next step once it holds a third (the step's
//     new buffer and the old one would pass the limit), while a crash on malformed input
//     happens at a program's usual size, a small part of a conversion's limit. A single
//     request larger than the whole limit made by a small program stays a crash.
bool ran_out_of_memory(const ChildProcessResult& result, const ChildProcessOptions& options) {
  if (result.limit != ChildLimit::none || options.memory_bytes == 0) return false;
  if (result.signal == 0) {
    return result.exit_status > 0 && std::find(options.memory_exit_statuses.begin(), options.memory_exit_statuses.end(),
                                               result.exit_status) != options.memory_exit_statuses.end();
  }
  const bool allocation_signal = result.signal == SIGABRT || result.signal == SIGSEGV || result.signal == SIGBUS;
  return allocation_signal && result.peak_memory_bytes >= options.memory_bytes / 3;
}

}  // namespace

ChildOutcome ChildProcessResult::outcome() const noexcept {
  switch (limit) {
    case ChildLimit::time: return ChildOutcome::time_limit;
    case ChildLimit::output: return ChildOutcome::output_limit;
    case ChildLimit::memory: return ChildOutcome::memory_limit;
    case ChildLimit::none: break;
  }
  if (signal == SIGKILL || signal == SIGTERM || signal == SIGINT || signal == SIGHUP)
    return ChildOutcome::stopped_from_outside;
  return signal == 0 && exit_status == 0 ? ChildOutcome::succeeded : ChildOutcome::failed;
}

std::string ChildProcessResult::failure_text() const {
  const ChildOutcome how = outcome();
  switch (how) {
    case ChildOutcome::succeeded:
      return "";
    case ChildOutcome::time_limit:
      return "timed out after " + time_limit_text(static_cast<double>(time_limit.count()) / 1000.0) + " s";
    case ChildOutcome::output_limit:
      return "output larger than " + std::to_string(output_limit) + " bytes";
    case ChildOutcome::memory_limit:
      // Not the program's own words: a runtime's advice ("Use `+RTS -M<size>' to increase it")
      // is no help to our caller.
      return "ran out of its memory limit of " + memory_text(memory_limit);
    case ChildOutcome::failed:
    case ChildOutcome::stopped_from_outside:
      break;
  }
  const std::string detail = last_error_line(err);
  std::string text;
  if (signal != 0) {
    const char* name = ::sigdescr_np(signal);
    text = (how == ChildOutcome::stopped_from_outside ? "was stopped from outside by signal " : "killed by signal ") +
           std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : "");
  } else {
    text = "exited with status " + std::to_string(exit_status);
  }
  return detail.empty() ? text : text + ": " + detail;
}

ChildProcessResult run_child_process(const std::vector<std::string>& argv, const ChildProcessOptions& options) {
  return run_child_process(argv, options, options.input);
}

ChildProcessResult run_child_process(const std::vector<std::string>& argv, const ChildProcessOptions& options,
                                     std::string_view input) {
  if (argv.empty()) throw std::invalid_argument("No program to run");
  const std::string& file_name = options.input_file_name;
  if (options.input_file && (file_name.empty() || file_name == "." || file_name == ".." ||
                             file_name.find('/') != std::string::npos || file_name.find('\0') != std::string::npos)) {
    throw std::invalid_argument("The input file name must be a plain file name");
  }
  const std::string path_list = search_path();
  const std::string program = resolve_program(argv[0], path_list);
  if (LiveChildren::all().closed()) throw InfrastructureError("No child process starts: the server is stopping");

  // The child's memory is reserved before anything of it exists, and given back when this call
  // returns, once the child has been reaped.
  MemoryReservation reservation;
  if (options.budget_bytes > 0) {
    reservation = conversion_memory_budget().reserve(options.memory_bytes, options.budget_bytes, options.budget_wait);
  }
  // The child's own time limit takes the place of a route's default limit while it runs.
  const auto started = Clock::now();
  std::optional<ScopedSoftTimeLimit> own_limit;
  if (options.timeout.count() > 0) own_limit.emplace(static_cast<double>(options.timeout.count()) / 1000.0);

  PrivateFolder folder;
  const std::string input_path = folder.path() + "/" + options.input_file_name;
  if (options.input_file) write_private_file(input_path, input);
  const std::string directory = options.working_directory.empty() ? folder.path() : options.working_directory;

  std::vector<std::string> args = argv;
  if (options.input_file) {
    std::replace(args.begin(), args.end(), std::string(kChildInputFileArgument), input_path);
  }
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  std::vector<std::string> env = {"PATH=" + path_list, "HOME=" + directory, "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  env.insert(env.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> env_pointers;
  for (auto& entry : env) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);

  // The child's standard input is a socket so that writing to a child that stopped reading fails
  // with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in the server.
  int input_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_pair) != 0) {
    throw system_failure(errno, "Cannot create a socket pair");
  }
  Fd input_write(input_pair[0]), input_read(input_pair[1]);
  auto [output_read, output_write] = make_pipe();
  auto [error_read, error_write] = make_pipe();
  auto [report_read, report_write] = make_pipe();

  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = arg_pointers.data();
  plan.envp = env_pointers.data();
  plan.directory = directory.c_str();
  plan.stdin_fd = input_read.get();
  plan.stdout_fd = output_write.get();
  plan.stderr_fd = error_write.get();
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();
  if (options.memory_bytes > 0) {
    plan.limit_memory = true;
    plan.memory.rlim_cur = plan.memory.rlim_max = static_cast<rlim_t>(options.memory_bytes);
  }

  auto deadline = Clock::time_point::max();
  if (options.deadline) deadline = std::min(deadline, *options.deadline);
  // The child's own limit, or an earlier own limit of the work around it.
  if (auto soft = soft_time_limit_deadline()) deadline = std::min(deadline, *soft);

  // The child shares our memory until it execs (CLONE_VM | CLONE_VFORK, as posix_spawn does), on
  // a stack of its own, so starting it copies no page tables whatever the server's size; this
  // thread waits meanwhile.
  constexpr std::size_t kChildStackBytes = 64 * 1024;
  auto child_stack = std::make_unique<char[]>(kChildStackBytes);
  pid_t pid;
  int start_error = 0;
  {
    BlockedSignals blocked;
    pid = ::clone(child_main, child_stack.get() + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    if (pid < 0) start_error = errno;
  }
  child_stack.reset();
  if (pid < 0) throw system_failure(start_error, "Cannot start " + argv[0]);
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race harmlessly
  input_read.reset();
  output_write.reset();
  error_write.reset();
  report_write.reset();

  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw system_failure(exec_error, "Cannot start " + argv[0]);
  }
  report_read.reset();

  // From here until it is reaped the child is among those a stopping process ends.
  LiveChild live(pid);
  Fd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Its memory is read while it runs under a memory limit (see ran_out_of_memory).
  Fd proc_dir;
  if (options.memory_bytes > 0) proc_dir = Fd(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto sampled = started - kMemorySampleInterval;  // the first look is due at once
  ChildProcessResult result;
  result.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline == Clock::time_point::max() ? Clock::duration::zero() : deadline - started);
  result.output_limit = options.max_output_bytes;
  result.memory_limit = options.memory_bytes;

  bool exited = false;
  bool stopped = false;  // this thread's work was stopped meanwhile
  auto kill_group = [&](ChildLimit why) {
    result.limit = why;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  std::size_t input_sent = 0;
  if (options.input_file || input.empty()) input_write.reset();
  if (input_write) set_nonblocking(input_write.get());
  set_nonblocking(output_read.get());
  // A larger pipe lets the child write on while we are not reading (best effort: the system's
  // pipe size limit may refuse it).
  ::fcntl(output_read.get(), F_SETPIPE_SZ, 1 << 20);
  set_nonblocking(error_read.get());

  char buffer[65536];
  while (result.limit == ChildLimit::none && (output_read || error_read || !exited)) {
    pollfd fds[4];
    int count = 0;
    int input_slot = -1, output_slot = -1, error_slot = -1, child_slot = -1;
    if (input_write) {
      input_slot = count;
      fds[count++] = {input_write.get(), POLLOUT, 0};
    }
    if (output_read) {
      output_slot = count;
      fds[count++] = {output_read.get(), POLLIN, 0};
    }
    if (error_read) {
      error_slot = count;
      fds[count++] = {error_read.get(), POLLIN, 0};
    }
    if (!exited && child) {
      child_slot = count;
      fds[count++] = {child.get(), POLLIN, 0};
    }
    const auto now = Clock::now();
    if (stop_requested()) {
      stopped = true;
      kill_group(ChildLimit::none);
      break;
    }
    if (now >= deadline) {
      kill_group(ChildLimit::time);
      break;
    }
    if (proc_dir && now - sampled >= kMemorySampleInterval) {
      result.peak_memory_bytes = std::max(result.peak_memory_bytes, peak_resident_bytes(proc_dir.get()));
      sampled = now;
    }
    // The wait ends at the deadline, and in time to look at the stop and the memory again.
    auto until = stop_check_point(deadline);
    if (proc_dir) until = std::min(until, sampled + kMemorySampleInterval);
    int wait_ms = -1;
    if (until != Clock::time_point::max()) {
      wait_ms = static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), INT_MAX));
    }
    if (count == 0) {
      // No pidfd (an old kernel) and both pipes closed: the child is only waited for below.
      break;
    }
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      kill_group(ChildLimit::none);
      live.end();
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      throw system_failure(error, "Cannot wait for " + argv[0]);
    }
    if (ready == 0) continue;  // the deadline check above ends the loop

    if (input_slot >= 0 && fds[input_slot].revents != 0) {
      ssize_t n = ::send(input_write.get(), input.data() + input_sent, input.size() - input_sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) input_sent += static_cast<std::size_t>(n);
      bool finished = input_sent == input.size();
      // EPIPE/ECONNRESET: the child stopped reading; what it did not take is its own business.
      if (finished || (n < 0 && errno != EAGAIN && errno != EINTR)) input_write.reset();
    }
    if (output_slot >= 0 && fds[output_slot].revents != 0) {
      // Everything the pipe holds, so a child writing small pieces costs one wake-up per
      // pipe-full rather than per piece.
      while (true) {
        ssize_t n = ::read(output_read.get(), buffer, sizeof buffer);
        if (n > 0) {
          result.out.append(buffer, static_cast<std::size_t>(n));
          if (result.out.size() > options.max_output_bytes) {
            result.out.resize(options.max_output_bytes);
            kill_group(ChildLimit::output);
            break;
          }
          if (static_cast<std::size_t>(n) < sizeof buffer) break;
        } else {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) output_read.reset();
          break;
        }
      }
    }
    if (error_slot >= 0 && fds[error_slot].revents != 0) {
      ssize_t n = ::read(error_read.get(), buffer, sizeof buffer);
      if (n > 0) {
        std::size_t room = options.max_error_bytes - std::min(options.max_error_bytes, result.err.size());
        result.err.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        error_read.reset();
      }
    }
    if (child_slot >= 0 && fds[child_slot].revents != 0) {
      exited = true;
      // The child is gone but something it started may still hold the pipes: that ends with the
      // deadline like the child itself would.
    }
  }

  // Anything the child left behind in its group goes with it. Only once the child has ended (it
  // stays a zombie until reaped below, so its id cannot name another group).
  if (exited) ::kill(-pid, SIGKILL);
  live.end();
  // A child whose end cannot be read (reaped elsewhere) has no outcome to report: that is our
  // failure, never a success.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw system_failure(errno, "Cannot wait for " + argv[0]);
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
    result.signal = 0;
  } else if (WIFSIGNALED(status)) {
    result.exit_status = -1;
    result.signal = WTERMSIG(status);
  }
  // The work that ran the child was stopped: the child and its group are gone, and the stop is
  // the caller's answer.
  if (stopped) check_work_stopped();
  if (ran_out_of_memory(result, options)) result.limit = ChildLimit::memory;
  return result;
}

bool stop_child_processes(std::chrono::steady_clock::time_point deadline) {
  LiveChildren::all().kill_all();
  return LiveChildren::all().wait_reaped(deadline);
}

void kill_child_processes() noexcept { LiveChildren::all().kill_all(); }

ChildProcessOptions conversion_options(const ConfigService& config) {
  ChildProcessOptions options;
  long long seconds = config.get_int(kConvertTimeoutSecondsSetting, kDefaultConvertTimeoutSeconds);
  long long memory = config.get_int(kConvertMemoryBytesSetting, kDefaultConvertMemoryBytes);
  if (seconds < 0) throw ConfigurationError(std::string("Setting ") + kConvertTimeoutSecondsSetting + " must not be negative");
  if (memory < 0) throw ConfigurationError(std::string("Setting ") + kConvertMemoryBytesSetting + " must not be negative");
  long long output = config.get_int(kConvertMaxOutputBytesSetting, static_cast<long long>(kDefaultConvertOutputBytes));
  if (output < 1) throw ConfigurationError(std::string("Setting ") + kConvertMaxOutputBytesSetting + " must be at least 1");
  long long budget = config.get_int(kConvertBudgetBytesSetting, static_cast<long long>(default_conversion_budget_bytes()));
  if (budget < 0) throw ConfigurationError(std::string("Setting ") + kConvertBudgetBytesSetting + " must not be negative");
  long long wait = config.get_int(kConvertBudgetWaitSecondsSetting, kDefaultConvertBudgetWaitSeconds);
  if (wait < 0) {
    throw ConfigurationError(std::string("Setting ") + kConvertBudgetWaitSecondsSetting + " must not be negative");
  }
  options.timeout = std::chrono::seconds(seconds);
  options.memory_bytes = static_cast<std::uint64_t>(memory);
  options.max_output_bytes = static_cast<std::size_t>(output);
  options.budget_bytes = static_cast<std::uint64_t>(budget);
  options.budget_wait = std::chrono::seconds(wait);
  return options;
}

std::vector<std::string> ghc_heap_arguments(std::uint64_t memory_bytes) {
  if (memory_bytes == 0) return {};
  // Outside its heap a GHC program holds its threads' stacks, the C libraries' memory (zlib,
  // Lua) and the runtime's block descriptors, and its heap overshoots -M a little: 128 MiB
  // and an eighth of the heap leave room for them (measured with pandoc: 60 to 100 MB).
  constexpr std::uint64_t kOutsideHeapBytes = 128u << 20;
  const std::uint64_t heap =
      memory_bytes > 2 * kOutsideHeapBytes ? (memory_bytes - kOutsideHeapBytes) / 9 * 8 : memory_bytes / 2;
  return {"+RTS", "-M" + std::to_string(std::max<std::uint64_t>(heap, 1u << 20)), "-RTS"};
}

std::string current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::system_error(error, "Cannot find the running program");
  return path.string();
}

}  // namespace vaxo_core
