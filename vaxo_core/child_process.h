#pragma once
// Running an outside program (a document converter, or an internal `vaxo` command) as a child
// process under limits, so that a hostile or broken input can cost the server neither its memory,
// nor its time, nor the process itself.
//
// The program gets its arguments as a list (no shell), its input as bytes on standard input or in
// a private temporary file removed afterwards, a small fixed environment, and runs in its own
// process group under a wall-clock limit, a memory limit (RLIMIT_DATA) and an output cap. When a
// limit is hit the whole group is killed. Both output pipes are read at once while the input is
// written, so a child writing a lot to stdout and stderr never deadlocks with us.
//
// Nothing a child starts outlives the work that started it: the work of a thread that is stopped
// (time_limit.h ScopedStopFlag: a request's when the server stops, a revoked job's) ends its
// child's group at once; a process on its way out ends every child left with its group
// (stop_child_processes); and a child dies with the process that made it, a killed one too
// (SIGKILL when its parent ends, PR_SET_PDEATHSIG).
//
// A conversion child first reserves its memory limit from the process's conversion budget
// (memory_budget.h), so all of them together stay within it, and its wall-clock limit is its own
// soft time limit while it runs: it takes the place of a route's default limit (whose clock
// stands still meanwhile) and stays within any own limit of the work around it (time_limit.h).
//
//   vaxo_core::ChildProcessOptions options = vaxo_core::conversion_options(config);
//   options.input = bytes;
//   auto result = vaxo_core::run_child_process({"pdftotext", "-enc", "UTF-8", "-", "-"}, options);
//   if (!result.succeeded()) throw std::runtime_error(result.failure_text());
//
// Safe to call from many threads at once: the child starts the way posix_spawn starts one (it
// shares the server's memory until exec, so no page tables are copied), runs only system calls
// before exec with every signal handler reset, and every descriptor of ours is close-on-exec
// (the child closes any others).
//
// Settings (read by `conversion_options` at each call):
//   VAXO_CONVERT_TIMEOUT_SECONDS  seconds one conversion child may run (default 60)
//   VAXO_CONVERT_MEMORY_BYTES     memory one conversion child may use before its input's share,
//                                 which each conversion adds (default 268435456, 256 MiB)
//   VAXO_CONVERT_MAX_OUTPUT_BYTES largest output of one conversion child (default 8388608, 8 MiB)
//   VAXO_CONVERT_BUDGET_BYTES, VAXO_CONVERT_BUDGET_WAIT_SECONDS: see memory_budget.h
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo_core {

class ConfigService;

inline constexpr const char* kConvertTimeoutSecondsSetting = "VAXO_CONVERT_TIMEOUT_SECONDS";
inline constexpr const char* kConvertMemoryBytesSetting = "VAXO_CONVERT_MEMORY_BYTES";
inline constexpr const char* kConvertMaxOutputBytesSetting = "VAXO_CONVERT_MAX_OUTPUT_BYTES";
inline constexpr long long kDefaultConvertTimeoutSeconds = 60;
inline constexpr long long kDefaultConvertMemoryBytes = 268435456;
// Largest standard output a conversion child may write: the text of a real document is far
// smaller, and the answer that carries it grows by a multiple of it (JSON escapes, copies), so a
// document that expands beyond this is refused rather than answered.
inline constexpr std::size_t kDefaultConvertOutputBytes = 8u * 1024 * 1024;

// Exit statuses by which a program tells that it ran out of memory, for
// `ChildProcessOptions::memory_exit_statuses`: GHC's runtime (pandoc) exits with 251 when its
// heap is exhausted (under +RTS -M) or the system refuses it memory, and the server's own
// internal commands (`vaxo internal ...`) exit with 3 when an allocation fails.
inline constexpr int kGhcHeapOverflowExitStatus = 251;
inline constexpr int kOutOfMemoryExitStatus = 3;

// An argument equal to this text is replaced by the path of the temporary input file when the
// input goes through a file (`ChildProcessOptions::input_file`).
inline constexpr const char* kChildInputFileArgument = "{input}";

struct ChildProcessOptions {
  // Bytes given to the child: on its standard input, or, with `input_file`, written to a private
  // temporary file (mode 0600 in a fresh 0700 folder) that is removed when the call returns; the
  // child's standard input is then empty.
  std::string input;
  bool input_file = false;
  // Name of the temporary input file inside its folder (some tools look at the extension): a
  // plain name, without "/".
  std::string input_file_name = "input";
  // Folder the child runs in; empty keeps the server's.
  std::string working_directory;
  // Wall-clock limit of the child; zero or less means none. It is the thread's own soft time
  // limit while the child runs: it replaces a default (route) limit and never outlives an own
  // limit already set (time_limit.h), which then ends the child earlier.
  std::chrono::milliseconds timeout{std::chrono::seconds(kDefaultConvertTimeoutSeconds)};
  // A fixed point in time the child must end by, in addition to `timeout` (the earlier wins);
  // used where an outer call bounds the whole work.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Memory limit of the child: its private writable memory (RLIMIT_DATA: heap, anonymous
  // mappings, thread stacks), set before it starts the program; 0 means none. Not the address
  // space: runtimes such as GHC's (pandoc) reserve far more address space than they use, and an
  // address-space limit makes them fail in ways unrelated to the memory they need.
  std::uint64_t memory_bytes = kDefaultConvertMemoryBytes;
  // The exit statuses by which the program itself tells that it ran out of memory (see above);
  // under a memory limit a child ending with one of them is `ChildLimit::memory`. What a child
  // writes is never read for this: converters quote their input in their messages.
  std::vector<int> memory_exit_statuses;
  // The process's conversion budget (memory_budget.h): its capacity in bytes (0: the child does
  // not draw on it) and how long the child waits for room. With a capacity, `memory_bytes` is
  // reserved before the child starts and given back once it has ended; a need beyond the
  // capacity, or no room within the wait, throws before anything starts.
  std::uint64_t budget_bytes = 0;
  std::chrono::milliseconds budget_wait{std::chrono::seconds(30)};
  // Standard output beyond this many bytes kills the child (`ChildLimit::output`).
  std::size_t max_output_bytes = kDefaultConvertOutputBytes;
  // Standard error is kept up to this many bytes; the rest is read and dropped.
  std::size_t max_error_bytes = 64 * 1024;
  // Extra "NAME=value" entries of the child's environment. The child otherwise sees only PATH
  // (the server's), HOME (its working folder or the temporary folder) and LANG/LC_ALL=C.UTF-8:
  // the server's own settings and secrets never reach it.
  std::vector<std::string> environment;
};

// Which limit ended the child, if any. `memory`: the child ran out of its memory limit, as what
// happened tells: it exited with one of the statuses its program keeps for that
// (`memory_exit_statuses`), or a signal a refused allocation ends a program with (SIGABRT,
// SIGSEGV, SIGBUS) ended it once it had held at least a third of the limit (peak_memory_bytes).
enum class ChildLimit { none, time, output, memory };

// How a child ended, as every caller decides on it (ChildProcessResult::outcome): told from its
// exit status, the signal that ended it and the limit of ours that ended it, never from what it
// wrote.
enum class ChildOutcome {
  succeeded,             // exited with status 0, no limit hit
  failed,                // exited with another status, or crashed: a signal other than the four
                         // below ended it (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, ...), which
                         // the program raised itself or met on its way, and not as a refused
                         // allocation of its memory limit; its input did not convert
  time_limit,            // ChildLimit::time
  output_limit,          // ChildLimit::output
  memory_limit,          // ChildLimit::memory, however the child ended by it
  stopped_from_outside,  // SIGKILL, SIGTERM, SIGINT or SIGHUP ended it and no limit of ours did:
                         // someone else stopped it (the kernel's out-of-memory killer, an
                         // operator, the service manager), not its input; a memory limit never
                         // kills (the allocation it refuses fails, and the program decides how
                         // it ends)
};

struct ChildProcessResult {
  // The exit status when the child exited, -1 when a signal ended it.
  int exit_status = -1;
  // The signal that ended the child (SIGKILL after a limit), 0 when it exited.
  int signal = 0;
  ChildLimit limit = ChildLimit::none;
  std::string out;
  // The first `max_error_bytes` of standard error.
  std::string err;
  // Wall-clock time from start to the child's end.
  std::chrono::milliseconds elapsed{0};
  // The limits that applied (for the failure text): time from start to the deadline (zero when
  // none), the output cap and the memory limit.
  std::chrono::milliseconds time_limit{0};
  std::size_t output_limit = 0;
  std::uint64_t memory_limit = 0;
  // Under a memory limit, the most resident memory the child was seen to hold: the kernel's
  // high-water mark of its program, read every few tens of milliseconds while it ran; 0 when
  // never read.
  std::uint64_t peak_memory_bytes = 0;

  // How the child ended (see ChildOutcome): the one classification its callers read.
  ChildOutcome outcome() const noexcept;
  bool succeeded() const noexcept { return outcome() == ChildOutcome::succeeded; }
  bool stopped_from_outside() const noexcept { return outcome() == ChildOutcome::stopped_from_outside; }
  // Why the child failed, for error messages: "timed out after 60 s", "output larger than N bytes",
  // "ran out of its memory limit of N bytes (1.0 GiB)", "was stopped from outside by signal 9
  // (Killed)", "killed by signal 11 (Segmentation fault)", "exited with status 1: <last line of
  // stderr>". Empty when it succeeded.
  std::string failure_text() const;
};

// Runs `argv` (argv[0] is looked up in PATH unless it holds a "/") under `options` and waits for
// it. With a budget, first reserves `options.memory_bytes` from `conversion_memory_budget()`.
// Throws std::system_error when the child cannot be started (the program is missing, a pipe
// or the temporary file cannot be made), std::invalid_argument when `argv` is empty or the
// input file name is not a plain name, and what the budget throws (MemoryLimitExceeded 413,
// MemoryBudgetBusy 503, SoftTimeLimitExceeded 504, WorkStopped) before anything starts, WorkStopped
// once the thread's work is stopped while the child runs (the child's group killed and the child
// reaped first), and InfrastructureError (503) once the process ends its children
// (stop_child_processes). A child that starts and then fails, crashes or hits a limit is not an
// exception: see the result. Nothing it writes decides how it ended (ChildLimit::memory above).
ChildProcessResult run_child_process(const std::vector<std::string>& argv, const ChildProcessOptions& options);
// The same with the input given apart (not copied; it must outlive the call): `input` takes the
// place of `options.input`.
ChildProcessResult run_child_process(const std::vector<std::string>& argv, const ChildProcessOptions& options,
                                     std::string_view input);

// For a process on its way out: kills every child still running with its process group, refuses
// every child from then on (InfrastructureError), and waits until their runners have reaped them,
// at most until `deadline`. True when none is left.
bool stop_child_processes(std::chrono::steady_clock::time_point deadline);
// The same without the wait, for a process about to end at once (_exit).
void kill_child_processes() noexcept;

// The limits of a conversion child from the settings above (time, memory, output cap, budget).
// Throws ConfigurationError for a malformed or negative value, or an output cap of 0.
ChildProcessOptions conversion_options(const ConfigService& config);

// The arguments that bound the heap of a GHC program (pandoc) within a memory limit of
// `memory_bytes`, leaving room for what it holds outside its heap, so that it stops with its own
// "Heap exhausted" (exit status 251) before the kernel's limit refuses it memory at a random
// place: {"+RTS", "-M<bytes>", "-RTS"}; none for a limit of 0. Give such a run
// `kGhcHeapOverflowExitStatus` among its memory exit statuses.
std::vector<std::string> ghc_heap_arguments(std::uint64_t memory_bytes);

// The path of the running program (/proc/self/exe), to run one of its internal commands.
std::string current_executable_path();

}  // namespace vaxo_core
