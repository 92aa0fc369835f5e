#pragma once
// Background jobs: a task queue on Redis, with the same jobs runnable inside the request.
//
// A task is a name and a function from JSON arguments to a JSON result, registered with its
// retry policy. Requests queue single jobs (`delay`) or a group of jobs followed by a merge job
// (`chord`), get an `AsyncResult` with the job's id, and poll it (`ready`) or wait for it
// (`get`). `vaxo worker` processes take the jobs from Redis and run them; inside a job the task
// application carries the host's services (`cache_service`, `config_service`,
// `encryption_manager`). When no worker answers the ping (`is_worker_available`), callers run the
// same jobs in their own thread (`apply`, `run_inline`, `apply_chord`, `run_chord_inline`), with
// the same retry policy, so one code path serves both roads.
//
// Behaviour worth knowing:
// - Delivery is at least once. A job is acknowledged only when it has finished (or was handed to
//   its retry); a job whose worker died is taken again by another worker once it has been idle
//   for the visibility time-out (VAXO_TASK_VISIBILITY_TIMEOUT, seconds, default 60). A live
//   worker keeps its running jobs claimed, so long jobs are not taken twice.
// - A job asks for a retry with `TaskContext::retry(error, countdown)`. Up to the task's
//   `max_retries` it runs again after the countdown (default `default_retry_delay`, doubled per
//   retry when `retry_backoff` is set); after that the job fails with that error's message.
//   Any other exception fails the job at once with the exception's message; a VaxoException
//   keeps its status code, which `get` raises again.
// - Chord: the merge job receives the list of the group's results in group order, put in front
//   of its own arguments: an array of arguments becomes [results, ...arguments], no arguments
//   become [results], an object of named arguments gets "results" as its first member. The merge
//   is queued exactly once, when the last member is done; a redelivered member does not count
//   twice. A member that still fails after its retries fails the chord: its result is failed
//   with that member's error message, the merge never runs and the members still queued are
//   dropped unrun (the family is marked revoked). In the request (`apply_chord`)
//   the members run one after another and the first failure ends the chord the same way.
// - Time limits, per run of a job: the task's own `soft_time_limit` / `time_limit`, else
//   VAXO_TASK_SOFT_TIME_LIMIT (default 900 s) and VAXO_TASK_TIME_LIMIT (default 960 s). Past the
//   soft limit every outbound HTTP call and every `TaskContext::check_soft_time_limit` (and
//   `retry`) of the job throws vaxo_core::SoftTimeLimitExceeded "Soft time limit exceeded (N s)"
//   at once; a job ending with it fails with that message, without retry. This holds in the
//   request as well. Past the hard limit a worker records the job failed, "Time limit exceeded
//   (N s)" (status 504; a chord member fails its chord), acknowledges it and leaves its thread
//   behind (a thread cannot be stopped): a fresh thread takes its place and whatever the
//   abandoned run ends with later is dropped. The hard limit is the worker's; the request has
//   only the soft one.
// - A job taken by VAXO_TASK_MAX_DELIVERIES (default 3) workers that all died before finishing
//   it is failed on its next take, "Job was delivered N times without finishing", and never run
//   again. A retry is a new message and counts apart.
// - A job not started within VAXO_TASK_START_DEADLINE of its family's queueing is failed instead
//   of run. The deadline travels in the family's messages, so every process reads the same one,
//   and the family's records (its chord's, its revocation marker, its lease) outlive it.
// - A job that fails because a part of the host could not be used (vaxo_core::InfrastructureError:
//   Redis, the store; or the server stopping) keeps that kind: its handle raises
//   InfrastructureError again, which callers answer 503 with a generic text (the message, which
//   may name an address, is for the log).
// - A chord whose jobs serve several of the merge's inputs (a search naming one repository many
//   times runs its job once) names where each input comes from (`ChordPlaces`): the merge gets
//   one result per place, a job's result at every place naming it, in place order.
// - A merge registered with `TaskOptions::members_one_by_one` reads its members' results one at
//   a time (`TaskContext::member_results`: from Redis on a worker, from the texts the request
//   kept of them in the request) instead of finding them all in its arguments, where null takes
//   their place; so no more than one member's result sits beside what it builds.
// - A job may hand its value over as the JSON text it wrote (`TaskContext::set_result_text`):
//   the queue stores and hands on that text unread, and callers that take text (`get_text`,
//   `wait_text`, the `*_answer` runs in the request) get it as it is.
// - Results live in Redis for VAXO_TASK_RESULT_TTL seconds (default 86400); an unknown or
//   expired id reads as pending.
// - A request that waits for a job waits at most VAXO_TASK_WAIT_SECONDS (default 120) through
//   `TaskApp::wait`, then gets TaskTimeoutError (status 504).
// - In the request, no attempt starts past the thread's soft time limit and a retry's delay
//   ends at it: the run then fails with that limit's error (504). The jobs of a chord run in the
//   request share one soft limit, the largest of their tasks' (see `soft_time_limit`): past it
//   the chord fails with that error and its remaining jobs do not run.
// - A family of jobs may hold a lease (job_lease.h): a host-cache entry, a caller's credential,
//   kept alive while its jobs run and removed when the family ends.
// - A request that waits for the family it queues says so when it queues it (`caller_waits`):
//   the family then runs only while the request's mark lives (waiter_marks.h), which this
//   process renews while the request waits. A request that gives up (`wait` past its bound or
//   its soft limit, Redis failing, the server stopping) revokes the family (`TaskApp::revoke`):
//   no job of it starts later, a running one stops at its next check, and its lease entry is
//   removed. When Redis cannot take the revocation, the request answers once its mark has run out
//   by itself, which is never later than the answer is due.
// - When the server stops (`stop_requests`), waits end at once (the family revoked, 503) and
//   jobs run in a request's own thread stop at their next check (503).
// - Without VAXO_REDIS_URL there is no queue: `is_worker_available` answers false at once and
//   `delay`/`chord` refuse with ServiceUnavailableError.
// - VAXO_TASK_PREFIX (default "vaxo:tasks") prefixes every Redis key, so several deployments or
//   tests can share one Redis.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_tasks/job_lease.h"

namespace vaxo_core {
class CacheService;
class ConfigService;
class EncryptionManager;
}  // namespace vaxo_core

namespace vaxo_tasks {

using Json = nlohmann::ordered_json;

class TaskApp;
class RedisBroker;
class WaiterMarks;

struct RetryPolicy {
  int max_retries = 0;               // retries a job may ask for
  double default_retry_delay = 0.0;  // seconds before a retry that names no countdown
  bool retry_backoff = false;        // double the default delay at every further retry
  double retry_backoff_max = 600.0;  // upper bound of a backed-off delay, seconds
  // Time limits of one run, seconds; none: the queue's settings (TaskQueueOptions).
  std::optional<double> soft_time_limit;
  std::optional<double> time_limit;
};

// Raised by TaskContext::retry; the runner decides whether the job runs again.
class RetryRequested : public std::runtime_error {
 public:
  RetryRequested(const std::string& error, std::optional<double> countdown, int status_code, bool unavailable = false)
      : std::runtime_error(error), countdown_(countdown), status_code_(status_code), unavailable_(unavailable) {}
  std::optional<double> countdown() const { return countdown_; }
  int status_code() const { return status_code_; }
  // The error was a part of the host failing (vaxo_core::InfrastructureError).
  bool unavailable() const { return unavailable_; }

 private:
  std::optional<double> countdown_;
  int status_code_;
  bool unavailable_;
};

// One member's result as a merge that reads them one at a time gets it: the value's JSON text,
// or the value itself (which the merge may take apart).
struct MemberResult {
  std::string_view text;  // when `value` is null
  // The holder has read the text in full before: one well-formed JSON value, nested at most
  // vaxo_json::kMaxDepth deep, so the reader need not check it again. False for text from
  // outside the process (Redis).
  bool checked = false;
  Json* value = nullptr;
};

// A chord's member results for a merge registered with `members_one_by_one`, in group order
// (in place order when the chord names places, a result once per place), each read once. What a
// result points into stays valid until the next call of next().
class MemberResults {
 public:
  virtual ~MemberResults() = default;
  virtual std::size_t size() const = 0;
  // The next member's result. Throws what reading it throws (ServiceUnavailableError when it is
  // no longer in Redis).
  virtual MemberResult next() = 0;
  // Whether the results can be read again from the first (`rewind`), for a merge that reads
  // them twice rather than keep what it made of them between the readings.
  virtual bool rewindable() const { return false; }
  // Starts again at the first member; only when rewindable.
  virtual void rewind() { throw std::logic_error("These member results are read once"); }
};

// Spare bytes a job leaves after the text it hands over (TaskContext::set_result_text), so that a
// worker makes its stored record around the text where it lies.
inline constexpr std::size_t kResultTextRoom = 64;

// What a running job knows of itself.
class TaskContext {
 public:
  TaskContext(TaskApp& app, const std::string& id, const std::string& name, int retries)
      : app(app), id(id), name(name), retries(retries) {}

  TaskApp& app;
  const std::string& id;
  const std::string& name;
  int retries;  // retries already made: 0 on the first run
  int max_retries = 0;  // retries the task allows (its policy's)
  // Whether this run is the last the task's retries allow: a retry asked for now fails the job.
  bool last_attempt() const { return retries >= max_retries; }
  // The run's arguments themselves when nothing reads them after this run (the runner holds
  // its own copy and this is the last attempt the task's retries allow): a job may move values
  // out of them instead of copying. Null otherwise.
  Json* owned_args = nullptr;
  // For a merge registered with `members_one_by_one`: its members' results, which its arguments
  // then do not hold (null in their place). Null otherwise.
  MemberResults* member_results = nullptr;
  // The job's value as the JSON text it wrote itself, when it hands it over so (its returned
  // value is then ignored): one value, written compact as nlohmann writes it (dump() without
  // indent, non-ASCII kept), ideally with kResultTextRoom spare bytes of capacity.
  std::optional<std::string> result_text;
  void set_result_text(std::string text) { result_text = std::move(text); }

  // Throws vaxo_core::SoftTimeLimitExceeded once this run's soft time limit has passed. Jobs
  // that go through many items call it between items.
  void check_soft_time_limit() const;

  // Ends this run and asks for another one, after `countdown` seconds (else the task's default
  // delay). When the task's retries are spent the job fails with `error`. Past the soft time
  // limit, or for a SoftTimeLimitExceeded `error`, the run fails with that limit's error instead.
  [[noreturn]] void retry(const std::string& error,
                          std::optional<double> countdown = std::nullopt) const;
  [[noreturn]] void retry(const std::exception& error,
                          std::optional<double> countdown = std::nullopt) const;
};

using TaskFunction = std::function<Json(TaskContext&, const Json& args)>;

// How a task takes its input, beside its retry policy.
struct TaskOptions {
  // A chord's merge that reads its members' results one at a time (TaskContext::member_results)
  // rather than in its arguments. Such a task may not ask for retries: what it has read is gone.
  bool members_one_by_one = false;
};

struct TaskDefinition {
  std::string name;
  TaskFunction function;
  RetryPolicy policy;
  TaskOptions options;
};

// Tasks by name. Thread-safe; the program's tasks are usually registered at start-up in
// `TaskRegistry::global()`, which every TaskApp uses unless given another registry.
class TaskRegistry {
 public:
  // Registers (or replaces) a task. Throws std::invalid_argument for a time limit that is not
  // a positive number or a hard limit below the soft one, and for retries of a task that reads
  // its members one at a time.
  void add(const std::string& name, TaskFunction function, RetryPolicy policy = {}, TaskOptions options = {});
  std::shared_ptr<const TaskDefinition> find(const std::string& name) const;
  std::vector<std::string> names() const;

  static TaskRegistry& global();

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const TaskDefinition>> tasks_;
};

// A task with its arguments fixed, not started.
struct Signature {
  std::string task;
  Json args = Json::array();
};
inline Signature signature(std::string task, Json args = Json::array()) {
  return Signature{std::move(task), std::move(args)};
}

// Where a chord's merge takes each of its inputs from: input k is the result of job
// group[places[k]], so one job's result may stand at several places. Empty: one input per job,
// in group order.
using ChordPlaces = std::vector<std::size_t>;

// The last place naming each of `jobs` jobs (0 for a job no place names): where a holder of the
// jobs' results may hand its own over instead of a copy. Throws std::invalid_argument for a place
// past the jobs.
std::vector<std::size_t> last_places(const ChordPlaces& places, std::size_t jobs);

// The jobs' results (in group order) as the merge's inputs at `places`: each result copied to
// every place naming it but its last, moved there. `results` unchanged for no places. Throws
// std::invalid_argument for a place past the results.
Json placed_results(Json results, const ChordPlaces& places);

// The error a failed job raises again when its result is taken.
class TaskFailedError : public vaxo_core::VaxoException {
 public:
  explicit TaskFailedError(const std::string& message, int status_code = 500)
      : VaxoException(message, status_code) {}
};

// Waiting for a job's result took longer than allowed.
class TaskTimeoutError : public vaxo_core::VaxoException {
 public:
  explicit TaskTimeoutError(const std::string& message) : VaxoException(message, 504) {}
};

enum class TaskState { Pending, Success, Failure };

struct TaskOutcome {
  TaskState state = TaskState::Pending;
  Json result;        // the job's return value, when it succeeded
  // Instead of `result`, when its text was asked for or the job handed its value over as text:
  // the value's JSON text as stored, unread.
  std::optional<std::string> result_text;
  std::string error;  // the error message, when it failed
  int status_code = 500;
  // Failed because a part of the host could not be used (see raise_failure).
  bool unavailable = false;
};

// Raises a failed outcome: vaxo_core::InfrastructureError with its message when it is
// `unavailable`, else TaskFailedError with its message and status.
[[noreturn]] void raise_failure(const TaskOutcome& outcome);

// What a handle knows of the family it was queued as, for TaskApp::wait and TaskApp::revoke.
struct QueuedFamily {
  bool chord = false;
  std::string lease_registration;  // "" without a lease
  std::string lease_key;
  long long start_by = 0;  // the latest its jobs may start (ms since the epoch)
  // A waited family's: its caller's mark, and when the caller's answer is due at the latest.
  std::string mark;
  std::chrono::steady_clock::time_point answer_by{};
};

// The handle of a queued job or of a finished in-request run. Cheap to copy; thread-safe.
class AsyncResult {
 public:
  AsyncResult() = default;
  AsyncResult(std::string id, std::shared_ptr<RedisBroker> broker,
              std::optional<QueuedFamily> family = std::nullopt);  // a queued job
  AsyncResult(std::string id, TaskOutcome finished);              // an in-request run

  const std::string& id() const { return id_; }
  // Reads the job's state now (one Redis read for a queued job).
  TaskOutcome outcome() const;
  TaskState state() const { return outcome().state; }
  bool ready() const { return state() != TaskState::Pending; }
  bool successful() const { return state() == TaskState::Success; }
  bool failed() const { return state() == TaskState::Failure; }
  // The job's return value. Waits for it, forever without a time-out; throws TaskFailedError
  // with the job's message when it failed, TaskTimeoutError when the time-out passed first.
  Json get(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // The same value as JSON text (a queued job's as its worker wrote it, never read here).
  std::string get_text(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

 private:
  TaskOutcome outcome(bool as_text, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) const;
  // The successful outcome, waited for as get() waits.
  TaskOutcome finished(std::optional<std::chrono::milliseconds> timeout, bool as_text) const;

  friend class TaskApp;
  std::string id_;
  std::shared_ptr<RedisBroker> broker_;
  std::shared_ptr<const TaskOutcome> finished_;
  std::shared_ptr<const QueuedFamily> family_;  // set by delay and chord
};

// A job's value as a run in the request gives it: the value, or the JSON text the job handed
// over instead (TaskContext::set_result_text).
struct JobAnswer {
  Json value;
  std::optional<std::string> text;
};

// Settings of the queue.
struct TaskQueueOptions {
  std::optional<std::string> redis_url;     // VAXO_REDIS_URL; none: no queue
  std::string prefix = "vaxo:tasks";        // VAXO_TASK_PREFIX
  long long result_ttl_seconds = 86400;     // VAXO_TASK_RESULT_TTL
  double start_deadline_seconds = 86400;    // VAXO_TASK_START_DEADLINE
  // The life of a waiting caller's mark past each renewal (waiter_marks.h); `vaxo serve` cuts it
  // to the notice its stop gives the requests. Not a setting.
  double waiter_mark_seconds = 4;
  double visibility_timeout_seconds = 60;   // VAXO_TASK_VISIBILITY_TIMEOUT
  double wait_seconds = 120;                // VAXO_TASK_WAIT_SECONDS
  double ping_timeout_seconds = 3;          // the worker ping's time-out
  double soft_time_limit_seconds = 900;     // VAXO_TASK_SOFT_TIME_LIMIT
  double time_limit_seconds = 960;          // VAXO_TASK_TIME_LIMIT
  long long max_deliveries = 3;             // VAXO_TASK_MAX_DELIVERIES

  // Reads the settings above; a malformed or non-positive number, or a hard time limit below
  // the soft one, throws ConfigurationError naming the key.
  static TaskQueueOptions from_config(const vaxo_core::ConfigService& config);
};

class TaskApp {
 public:
  TaskApp(TaskQueueOptions options, std::shared_ptr<vaxo_core::CacheService> cache_service,
          std::shared_ptr<vaxo_core::ConfigService> config_service,
          TaskRegistry& registry = TaskRegistry::global());
  ~TaskApp();
  TaskApp(const TaskApp&) = delete;
  TaskApp& operator=(const TaskApp&) = delete;

  // The host services that jobs reach. Set them before jobs run; they are not changed later.
  std::shared_ptr<vaxo_core::CacheService> cache_service;
  std::shared_ptr<vaxo_core::ConfigService> config_service;
  std::shared_ptr<vaxo_core::EncryptionManager> encryption_manager;

  TaskRegistry& registry() { return registry_; }
  const TaskQueueOptions& options() const { return options_; }
  bool has_broker() const { return broker_ != nullptr; }

  // Queue one job; the handle comes back at once. Throws std::invalid_argument for a task that
  // is not registered, ServiceUnavailableError without Redis, InfrastructureError when Redis fails
  // (a waited family Redis may have taken is answered so only once its mark has run out). With a
  // lease the job is its family: the workers keep the lease's entry alive until it has finished,
  // then remove it. With `caller_waits` the caller will `wait` for it: the family runs only
  // while the caller's mark lives (waiter_marks.h).
  AsyncResult delay(const std::string& task, Json args = Json::array(), const JobLease* lease = nullptr,
                    bool caller_waits = false);
  AsyncResult apply_async(const Signature& s) { return delay(s.task, s.args); }
  // Queue the group and then the merge with the group's results (at `places` when given);
  // returns the merge's handle. With a lease, the group and the merge are its family (see
  // job_lease.h); with `caller_waits`, as for `delay`. Throws std::invalid_argument for a place
  // past the group.
  AsyncResult chord(const std::vector<Signature>& group, const Signature& merge, const JobLease* lease = nullptr,
                    bool caller_waits = false, const ChordPlaces& places = {});
  // The handle of a job by id.
  AsyncResult result(const std::string& id) const;
  // Waits for the value of a family queued with `caller_waits` (std::logic_error for any other
  // handle) for at most the VAXO_TASK_WAIT_SECONDS setting from its queueing (then
  // TaskTimeoutError, 504), never past the thread's soft time limit (then SoftTimeLimitExceeded,
  // 504) nor the requests' stop (`stop_requests`, `stop_requests_at`: InfrastructureError, 503).
  // A failed family raises its failure (raise_failure). A wait that ends without the family's
  // outcome (either limit, the stop, or Redis failing: its InfrastructureError, 503) gives the
  // family up: it is revoked (`revoke`) before the error is raised, or, when Redis cannot take
  // that, the error is raised once the caller's mark has run out, so nothing of the family runs
  // after the answer. Every Redis call of the wait ends before its answer is due.
  Json wait(const AsyncResult& result);
  // The same, as the value's JSON text (see AsyncResult::get_text).
  std::string wait_text(const AsyncResult& result);
  // Ends a family queued by `delay` or `chord` whose caller gave up on it: its jobs that have not
  // started are dropped by the worker that takes them, a job that runs is stopped at its next
  // check (vaxo_core::WorkStopped) and its outcome dropped, a chord's merge is never queued, and
  // its lease is unregistered and its entry removed. Its result reads as failed, "The background
  // job <id> was given up by its caller" (504). A waited family's mark is no longer renewed.
  // False when it had finished already or when the handle is no queued family's; throws what
  // Redis throws (a waited family then stops when its mark runs out).
  bool revoke(const AsyncResult& result);

  // Stops the work of requests for good (the server is stopping): waits end now (their
  // families revoked, InfrastructureError), and runs in a request's own thread stop at their
  // next check (vaxo_core::WorkStopped), their failure raised as InfrastructureError. Safe from
  // any thread.
  void stop_requests();
  bool requests_stopped() const { return requests_stopped_.load(std::memory_order_acquire); }
  // The requests' work will be stopped at `when` (the server was told to stop): no wait goes on,
  // nor any waiting caller's mark lives, past it, so that the waits answer by then whatever
  // Redis does. `stop_requests` is still called at `when`.
  void stop_requests_at(std::chrono::steady_clock::time_point when);
  // The flag stop_requests sets, for the rest of a request's work to stop with its waits (the
  // server runs every request under it: vaxo_web ServerOptions::work_stop).
  const std::atomic<bool>* requests_stop_flag() const noexcept { return &requests_stopped_; }

  // Run in the calling thread, retries included. `apply` gives a finished handle (a job's
  // error is kept in it); `run_inline` gives the value or throws TaskFailedError. With a lease,
  // its entry is written again before every attempt (`JobLease::rewrite`).
  AsyncResult apply(const std::string& task, Json args = Json::array(), const JobLease* lease = nullptr);
  Json run_inline(const std::string& task, Json args = Json::array());
  AsyncResult apply_chord(const std::vector<Signature>& group, const Signature& merge);
  Json run_chord_inline(const std::vector<Signature>& group, const Signature& merge);
  // The same runs, the value as the job gave it (as text when it handed text over); a failure
  // throws TaskFailedError. The chord keeps its members' results as text meanwhile (the tree of
  // each freed as soon as it is written, and each text after its last place) when its merge
  // reads them one at a time.
  JobAnswer run_inline_answer(const std::string& task, Json args = Json::array());
  JobAnswer run_chord_inline_answer(const std::vector<Signature>& group, const Signature& merge,
                                    const JobLease* lease = nullptr, const ChordPlaces& places = {});
  // The merge run here on member results the caller holds: read one at a time when the task
  // reads them so, else gathered into its arguments as a chord puts them.
  JobAnswer run_merge_inline_answer(const Signature& merge, MemberResults& members);

  // The soft time limit of one run of `task`, seconds: its own, else VAXO_TASK_SOFT_TIME_LIMIT.
  // Throws std::invalid_argument for a task that is not registered.
  double soft_time_limit(const std::string& task) const;

  // Names of the workers that answered a ping within `timeout` (default: the ping time-out);
  // returns at the first answer. Throws ServiceUnavailableError when Redis fails. Empty at once
  // without Redis or when no worker listens.
  std::vector<std::string> ping(std::optional<double> timeout_seconds = std::nullopt);
  // Whether a worker answers within the ping time-out; every error counts as no worker.
  bool is_worker_available();

  // For the worker.
  std::shared_ptr<RedisBroker> broker() const { return broker_; }

  // For its lifetime the calling thread's work stops at its next check once the requests' work
  // is stopped (stop_requests): vaxo_core::check_soft_time_limit throws WorkStopped. Nothing on
  // a worker's job thread, which its family's revocation stops instead. Every run in the request
  // (`apply`, `run_inline`, the chords) is under one.
  class RequestStop {
   public:
    explicit RequestStop(const TaskApp& app);
    RequestStop(const RequestStop&) = delete;
    RequestStop& operator=(const RequestStop&) = delete;

   private:
    std::optional<vaxo_core::ScopedStopFlag> scope_;
  };

 private:
  // Revokes the family, its calls ending by `until`; false when it had ended. Throws what Redis
  // throws.
  bool write_revocation(const AsyncResult& result, std::optional<std::chrono::steady_clock::time_point> until);
  // Queues a family with `send`, its mark written in the same step for a waiting caller; see
  // delay and chord.
  template <class Send>
  QueuedFamily queue_family(const std::string& family, bool chord, const JobLease* lease, bool caller_waits,
                            Send&& send);
  // When the calling thread's answer for a family queued now is due at the latest.
  std::chrono::steady_clock::time_point answer_due() const;
  // The family's successful outcome (see wait).
  TaskOutcome wait_outcome(const AsyncResult& result, bool as_text);

  TaskQueueOptions options_;
  TaskRegistry& registry_;
  std::shared_ptr<RedisBroker> broker_;
  std::atomic<bool> requests_stopped_{false};
  mutable std::mutex stop_mutex_;
  std::condition_variable stop_cv_;  // wakes the waits at stop_requests
  std::unique_ptr<WaiterMarks> marks_;  // with a broker; goes before it
};

// The task application of this process, for code that has no other way to reach it.
void set_current_app(std::shared_ptr<TaskApp> app);
std::shared_ptr<TaskApp> current_app();

// Combines a chord's results with the merge job's own arguments (see above).
Json merge_arguments(Json results, const Json& own_args);

// The time limits of one run of a task: its own, else the queue's.
struct TimeLimits {
  double soft = 0;
  double hard = 0;
};
TimeLimits time_limits(const RetryPolicy& policy, const TaskQueueOptions& options);

// The delay before retry number `retries` + 1 that names no countdown.
double retry_delay(const RetryPolicy& policy, int retries);

// Runs one attempt of a task under its soft time limit and says what came of it. Used by the
// worker and the in-request runner; never throws for the task's own errors.
struct AttemptResult {
  enum class Kind { Success, Failure, Retry } kind = Kind::Failure;
  Json value;
  std::optional<std::string> text;  // instead of `value`, when the job handed its value over as text
  std::string error;
  int status_code = 500;
  double countdown = 0;  // for Retry
  // Failed because a part of the host could not be used (InfrastructureError), or stopped from
  // outside (vaxo_core::WorkStopped).
  bool unavailable = false;
};
// `owned`, when given, is `args` itself, left to the job on its last attempt (see
// TaskContext::owned_args); `members`, a merge's member results (TaskContext::member_results).
AttemptResult run_attempt(TaskApp& app, const TaskDefinition& task, const std::string& id,
                          int retries, const Json& args, Json* owned = nullptr,
                          MemberResults* members = nullptr);

// A new job id (UUID version 4 text).
std::string new_task_id();

// Whether the calling thread runs a job for a worker, which acknowledges the job only when it
// returns: work the job hands to other threads of the process would be lost if the worker
// stopped first, so such a job finishes its work itself (callback deliveries, say). False in
// the request (`apply`, `run_inline`) and on every other thread.
bool runs_on_worker() noexcept;

// Marks the calling thread as running a worker's job for the scope's life.
class WorkerRunScope {
 public:
  WorkerRunScope() noexcept;
  ~WorkerRunScope();
  WorkerRunScope(const WorkerRunScope&) = delete;
  WorkerRunScope& operator=(const WorkerRunScope&) = delete;

 private:
  bool previous_;
};

}  // namespace vaxo_tasks
