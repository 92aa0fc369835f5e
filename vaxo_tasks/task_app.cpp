/*
 * Queues background jobs, runs jobs in the calling thread and follows their results. delay and
 * chord build messages, hand them to the broker through queue_family and return an AsyncResult
 * that polls for the outcome. The inline and apply calls go through run_here, which repeats
 * run_attempt until it gives something other than a retry. A run ends in a TaskOutcome, whose
 * failure is raised as an exception when the value is asked for. The broker and the waiter marks
 * are made only with a Redis URL, so queueing throws without one while runs in the calling thread
 * still work.
 */
#include "vaxo_tasks/task_app.h"

#include "vaxo_json/object_builder.h"
#include "vaxo_json/parallel.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>
#include <thread>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/text.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_tasks/broker.h"
#include "vaxo_tasks/revocation.h"
#include "vaxo_tasks/waiter_marks.h"

namespace vaxo_tasks {

namespace {

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
  return vaxo_core::get_logger(name);
}

// Unset or empty text gives the default. Otherwise the whole text must be one finite number, so
// "30s", "inf" and "nan" are refused, as is 0 unless allow_zero is set.
double parse_seconds(const vaxo_core::ConfigService& config, const std::string& key,
                     double default_value, bool allow_zero) {
  auto text = config.get_optional(key);
  if (!text || text->empty()) return default_value;
  double v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size() || !std::isfinite(v) || v < 0 ||
      (!allow_zero && v == 0))
    throw vaxo_core::ConfigurationError("Setting " + key + " must be a positive number of seconds");
  return v;
}

// An unset limit passes, as time_limits then takes the queue's. The finite test is needed because
// NaN compared with 0 is false and would get through.
void check_task_limit(const std::string& task, const char* what, const std::optional<double>& seconds) {
  if (seconds && (!std::isfinite(*seconds) || *seconds <= 0))
    throw std::invalid_argument("Task " + task + ": " + what + " must be a positive number of seconds");
}

// Anything but Success becomes a failure, so a Retry has to be dealt with before, as run_here
// does.
TaskOutcome outcome_of(AttemptResult&& a) {
  TaskOutcome o;
  if (a.kind == AttemptResult::Kind::Success) {
    o.state = TaskState::Success;
    o.result = std::move(a.value);
    o.result_text = std::move(a.text);
  } else {
    o.state = TaskState::Failure;
    o.error = a.error;
    o.status_code = a.status_code;
    o.unavailable = a.unavailable;
  }
  return o;
}

// The failure of a run that may not go on because the thread's soft limit has passed or its
// work was stopped; none while neither.
std::optional<TaskOutcome> past_the_limit() {
  try {
    vaxo_core::check_soft_time_limit();
    return std::nullopt;
  } catch (const vaxo_core::SoftTimeLimitExceeded& e) {
    TaskOutcome o;
    o.state = TaskState::Failure;
    o.error = e.what();
    o.status_code = e.status_code();
    // The one handler takes both cases; this flag tells stopped work from a limit that has passed.
    o.unavailable = dynamic_cast<const vaxo_core::WorkStopped*>(&e) != nullptr;
    return o;
  }
}

// Waits `seconds` before a retry, or until the thread's soft limit if that comes first, or until
// the requests' work is stopped (a request's run, whose next attempt then does not start).
void pause_before_retry(const TaskApp& app, double seconds) {
  if (seconds <= 0) return;
  using clock = std::chrono::steady_clock;
  auto until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  // A delay that would outlast the soft limit is cut at it; run_here then finds the limit passed
  // and ends with its error.
  if (const auto deadline = vaxo_core::soft_time_limit_deadline()) until = std::min(until, *deadline);
  const bool stoppable = !runs_on_worker();
  // Sleeps in slices of at most 50 ms, so that a stop is noticed within about that time: a delay
  // of 120 ms takes slices of 50, 50 and 20.
  for (auto now = clock::now(); now < until && !(stoppable && app.requests_stopped()); now = clock::now())
    std::this_thread::sleep_for(std::min<clock::duration>(until - now, std::chrono::milliseconds(50)));
}

// Writes the family's lease entry again before an attempt. A failure is logged: the attempt
// then finds the entry as it is.
void rewrite_lease(const JobLease* lease) {
  if (!lease || !lease->rewrite) return;
  try {
    lease->rewrite();
  } catch (const std::exception& e) {
    named_logger("vaxo_tasks")->warn("Could not renew the job lease {}: {}", lease->key, e.what());
  }
}

// Runs a job in the calling thread, retries included, and gives what came of it; the value is
// moved out of the run, never copied (a search's merge answers tens of megabytes). No attempt
// starts past the thread's soft limit, and a retry's delay ends at it.
// `owned`: `args` itself, when the caller no longer needs it (TaskContext::owned_args).
TaskOutcome run_here(TaskApp& app, const TaskDefinition& def, const std::string& id, const Json& args,
                     Json* owned = nullptr, MemberResults* members = nullptr, const JobLease* lease = nullptr) {
  const TaskApp::RequestStop stoppable(app);
  // Needs no bound of its own, because run_attempt answers Retry only while retries is below the
  // task's max_retries. With max_retries 2 the attempts run with retries 0, 1 and 2, and the third
  // cannot ask for another.
  for (int retries = 0;; ++retries) {
    if (auto stopped = past_the_limit()) return std::move(*stopped);
    rewrite_lease(lease);
    AttemptResult a = run_attempt(app, def, id, retries, args, owned, members);
    if (a.kind != AttemptResult::Kind::Retry) return outcome_of(std::move(a));
    pause_before_retry(app, a.countdown);
  }
}

// The value of a successful outcome: read from its text when the job handed text over.
Json value_in(TaskOutcome&& o) {
  // A text, when there is one, is the whole answer: run_attempt leaves the value null beside it.
  if (o.result_text) return vaxo_json::parse_large(*o.result_text);
  return std::move(o.result);
}

// The value of a finished run, or its failure raised as AsyncResult::get raises it.
Json value_of(TaskOutcome&& o) {
  if (o.state == TaskState::Failure) raise_failure(o);
  return value_in(std::move(o));
}

// The same as the job gave it.
JobAnswer answer_of(TaskOutcome&& o) {
  // A text stays a text, which spares a caller that just passes it on the parsing done in
  // value_of.
  if (o.state == TaskState::Failure) raise_failure(o);
  return JobAnswer{std::move(o.result), std::move(o.result_text)};
}

// Member results kept as texts by the request: each handed to the merge at each of its places,
// then freed after its last.
class HeldMemberTexts : public MemberResults {
 public:
  // Keeps a reference to places, so the caller's list must outlive this object. texts_ and places_
  // are declared before last_place_ and so are ready when it is computed from them.
  HeldMemberTexts(std::vector<std::string> texts, const ChordPlaces& places)
      : texts_(std::move(texts)), places_(places), last_place_(last_places(places_, texts_.size())) {}
  std::size_t size() const override { return places_.empty() ? texts_.size() : places_.size(); }
  MemberResult next() override {
    if (next_ >= size()) throw std::out_of_range("No further member result");
    // With places {0, 1, 0} the last places are {2, 1}: place 0 shows text 0 and leaves it in
    // texts_, place 1 takes text 1 out, and place 2 takes text 0 out.
    const std::size_t place = next_++;
    const std::size_t job = places_.empty() ? place : places_[place];
    if (!places_.empty() && last_place_[job] != place) return MemberResult{texts_[job], true, nullptr};
    // Swapped through a local so that the previous text is freed here (a moved-to string may
    // hand its old buffer to the string it was moved from).
    std::string taken = std::move(texts_[job]);
    current_.swap(taken);
    return MemberResult{current_, true, nullptr};
  }

 private:
  std::vector<std::string> texts_;
  const ChordPlaces& places_;
  std::vector<std::size_t> last_place_;  // of each job's text, with places
  std::size_t next_ = 0;
  // Holds the text taken out last while the merge reads it, until next is called again.
  std::string current_;
};


std::mutex g_current_mutex;
std::shared_ptr<TaskApp> g_current;

}  // namespace

// ---------------------------------------------------------------------------------------------

void TaskContext::check_soft_time_limit() const { vaxo_core::check_soft_time_limit(); }

// Ends the attempt by throwing, so nothing after it in the task runs. The limit is checked first,
// so that a task past it fails with the limit's error instead of being run again. run_attempt
// turns the request into a retry or, once the retries are used up, into a failure with this text
// and status 500.
void TaskContext::retry(const std::string& error, std::optional<double> countdown) const {
  vaxo_core::check_soft_time_limit();
  throw RetryRequested(error, countdown, 500);
}

// Unlike the text form, keeps the status code of a VaxoException and notes whether an
// InfrastructureError was the cause, which marks the final failure as unavailable.
void TaskContext::retry(const std::exception& error, std::optional<double> countdown) const {
  vaxo_core::check_soft_time_limit();
  // A passed limit that the task caught as an ordinary exception is thrown on and not made into a
  // retry.
  if (auto* limit = dynamic_cast<const vaxo_core::SoftTimeLimitExceeded*>(&error)) throw *limit;
  int status = 500;
  if (auto* v = dynamic_cast<const vaxo_core::VaxoException*>(&error)) status = v->status_code();
  throw RetryRequested(error.what(), countdown, status,
                       dynamic_cast<const vaxo_core::InfrastructureError*>(&error) != nullptr);
}

// InfrastructureError lets callers tell work that could not be done for now from a job that
// failed. It is raised without the outcome's status code.
void raise_failure(const TaskOutcome& outcome) {
  if (outcome.unavailable) throw vaxo_core::InfrastructureError(outcome.error);
  throw TaskFailedError(outcome.error, outcome.status_code);
}

// Checks everything before storing, so a bad definition fails at registration and not when a job
// runs. A name registered again replaces the former definition, while a run that got the old one
// from find keeps it.
void TaskRegistry::add(const std::string& name, TaskFunction function, RetryPolicy policy, TaskOptions options) {
  if (name.empty()) throw std::invalid_argument("A task needs a name");
  if (!function) throw std::invalid_argument("Task " + name + " has no function");
  check_task_limit(name, "soft_time_limit", policy.soft_time_limit);
  check_task_limit(name, "time_limit", policy.time_limit);
  // Compared only when the task names both; time_limits settles a clash with the queue's values.
  if (policy.soft_time_limit && policy.time_limit && *policy.time_limit < *policy.soft_time_limit)
    throw std::invalid_argument("Task " + name + ": time_limit must not be below soft_time_limit");
  // Members read one at a time are used up by the reading, so a second attempt would not find them
  // again.
  if (options.members_one_by_one && policy.max_retries > 0)
    throw std::invalid_argument("Task " + name + ": a merge that reads its members one at a time cannot retry");
  auto def = std::make_shared<const TaskDefinition>(TaskDefinition{name, std::move(function), policy, options});
  std::unique_lock lock(mutex_);
  tasks_[name] = std::move(def);
}

// Gives null for an unknown name. The shared pointer keeps the definition alive after the lock is
// released, even if add replaces it.
std::shared_ptr<const TaskDefinition> TaskRegistry::find(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? nullptr : it->second;
}

std::vector<std::string> TaskRegistry::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(tasks_.size());
  for (const auto& [name, _] : tasks_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// Built on first use, so it is there for code that registers tasks before main, whatever order the
// files are initialized in.
TaskRegistry& TaskRegistry::global() {
  static TaskRegistry registry;
  return registry;
}

// ---------------------------------------------------------------------------------------------

AsyncResult::AsyncResult(std::string id, std::shared_ptr<RedisBroker> broker, std::optional<QueuedFamily> family)
    : id_(std::move(id)),
      broker_(std::move(broker)),
      family_(family ? std::make_shared<const QueuedFamily>(std::move(*family)) : nullptr) {}

// For a run that is already over: the outcome is kept here and no broker is asked.
AsyncResult::AsyncResult(std::string id, TaskOutcome finished)
    : id_(std::move(id)), finished_(std::make_shared<const TaskOutcome>(std::move(finished))) {}

TaskOutcome AsyncResult::outcome() const { return outcome(false); }

// Without a stored result, or without a broker to ask, this gives a default TaskOutcome. as_text
// and until concern the broker's read; an outcome kept here is returned as it is.
TaskOutcome AsyncResult::outcome(bool as_text, std::optional<std::chrono::steady_clock::time_point> until) const {
  if (finished_) return *finished_;
  if (!broker_) return TaskOutcome{};
  auto o = broker_->read_result(id_, as_text, until);
  return o ? std::move(*o) : TaskOutcome{};
}

Json AsyncResult::get(std::optional<std::chrono::milliseconds> timeout) const {
  return value_in(finished(timeout, false));
}

std::string AsyncResult::get_text(std::optional<std::chrono::milliseconds> timeout) const {
  // Asks for text, but a run finished in this process may hold a parsed value, which is then
  // written out below.
  TaskOutcome o = finished(timeout, true);
  if (o.result_text) return std::move(*o.result_text);
  return vaxo_json::dump(o.result);
}

// Polls until the job has succeeded or failed, and raises the failure. The outcome is read before
// the clock, so a timeout of 0 still gives a result that is already there. With no timeout it
// waits as long as the job takes.
TaskOutcome AsyncResult::finished(std::optional<std::chrono::milliseconds> timeout, bool as_text) const {
  using clock = std::chrono::steady_clock;
  // With neither an outcome nor a broker there is nothing to poll, so it throws at once rather
  // than wait.
  if (!finished_ && !broker_)
    throw vaxo_core::ServiceUnavailableError("The task queue needs VAXO_REDIS_URL to follow job " + id_);
  const auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    TaskOutcome o = outcome(as_text);
    if (o.state == TaskState::Success) return o;
    if (o.state == TaskState::Failure) raise_failure(o);
    const auto now = clock::now();
    if (now >= deadline) {
      const double seconds = timeout ? static_cast<double>(timeout->count()) / 1000.0 : 0.0;
      throw TaskTimeoutError(fmt::format("The background job {} did not finish within {:g} seconds",
                                         id_, seconds));
    }
    // Does not sleep past the deadline. The pauses double from 2 ms through 4, 8, 16, 32 and 64
    // and then stay at 100, so a short job is answered quickly and a long one costs few reads.
    std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// ---------------------------------------------------------------------------------------------

TaskQueueOptions TaskQueueOptions::from_config(const vaxo_core::ConfigService& config) {
  TaskQueueOptions o;
  // A URL of blanks is treated as if the setting were absent.
  if (auto url = config.get_optional("VAXO_REDIS_URL"); url && !vaxo_core::trim(*url).empty()) o.redis_url = *url;
  o.prefix = config.get_string("VAXO_TASK_PREFIX", o.prefix);
  // A prefix explicitly set to nothing falls back as well, so that the queue's keys carry one.
  if (o.prefix.empty()) o.prefix = "vaxo:tasks";
  o.result_ttl_seconds = config.get_int("VAXO_TASK_RESULT_TTL", o.result_ttl_seconds);
  if (o.result_ttl_seconds <= 0)
    throw vaxo_core::ConfigurationError("Setting VAXO_TASK_RESULT_TTL must be a positive number of seconds");
  o.start_deadline_seconds = parse_seconds(config, "VAXO_TASK_START_DEADLINE", o.start_deadline_seconds, false);
  o.visibility_timeout_seconds =
      parse_seconds(config, "VAXO_TASK_VISIBILITY_TIMEOUT", o.visibility_timeout_seconds, false);
  o.wait_seconds = parse_seconds(config, "VAXO_TASK_WAIT_SECONDS", o.wait_seconds, false);
  o.soft_time_limit_seconds =
      parse_seconds(config, "VAXO_TASK_SOFT_TIME_LIMIT", o.soft_time_limit_seconds, false);
  o.time_limit_seconds = parse_seconds(config, "VAXO_TASK_TIME_LIMIT", o.time_limit_seconds, false);
  // Compared after both are read, since either may be a default: raising the soft limit above an
  // unchanged hard one is refused too.
  if (o.time_limit_seconds < o.soft_time_limit_seconds)
    throw vaxo_core::ConfigurationError(
        "Setting VAXO_TASK_TIME_LIMIT must not be below VAXO_TASK_SOFT_TIME_LIMIT");
  o.max_deliveries = config.get_int("VAXO_TASK_MAX_DELIVERIES", o.max_deliveries);
  if (o.max_deliveries <= 0)
    throw vaxo_core::ConfigurationError("Setting VAXO_TASK_MAX_DELIVERIES must be a positive integer");
  return o;
}

TaskApp::TaskApp(TaskQueueOptions options, std::shared_ptr<vaxo_core::CacheService> cache,
                 std::shared_ptr<vaxo_core::ConfigService> config, TaskRegistry& registry)
    : cache_service(std::move(cache)),
      config_service(std::move(config)),
      options_(std::move(options)),
      registry_(registry) {
  // The broker and the marks are made together, so later code tests broker_ alone before using
  // either. The time given to the marks is at least 100 ms: 0.02 s becomes 100 and 2.5 s becomes
  // 2500.
  if (options_.redis_url) {
    broker_ = std::make_shared<RedisBroker>(options_);
    marks_ = std::make_unique<WaiterMarks>(
        *broker_, std::chrono::milliseconds(std::llround(std::max(0.1, options_.waiter_mark_seconds) * 1000)));
  }
}

TaskApp::~TaskApp() = default;

// The earlier of two times: wait_seconds from now and the calling thread's own soft limit. With 30
// s to wait and 12 s left on the limit, the answer is due in 12 s.
std::chrono::steady_clock::time_point TaskApp::answer_due() const {
  using Clock = std::chrono::steady_clock;
  auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.wait_seconds));
  if (const auto soft = vaxo_core::soft_time_limit_deadline()) due = std::min(due, *soft);
  return due;
}

// Shared by delay and chord: sets the waiting caller's mark, calls send, which does the
// enqueueing, and takes the mark back if that fails. marks_ is used without a test, so callers
// must have checked for a broker. send gets the family's lease_registration by reference, the
// mark's expiry (none when no caller waits) and the time by which its Redis calls must end.
template <class Send>
QueuedFamily TaskApp::queue_family(const std::string& family, bool chord, const JobLease* lease, bool caller_waits,
                                   Send&& send) {
  using Clock = std::chrono::steady_clock;
  QueuedFamily queued;
  queued.chord = chord;
  queued.lease_key = lease ? lease->key : std::string();
  // The queueing's Redis calls end within a mark's life, and by the caller's answer.
  auto until = Clock::now() + marks_->life();
  std::optional<long long> expiry;
  if (caller_waits) {
    queued.mark = broker_->waiter_key(family);
    queued.answer_by = answer_due();
    until = std::min(until, marks_->capped(queued.answer_by));
    // Written before send, which passes the mark's expiry on to the broker with the messages.
    expiry = marks_->add(queued.mark, queued.answer_by, until);
  }
  try {
    send(queued.lease_registration, expiry, until);
  } catch (const EnqueueUncertain&) {
    if (caller_waits) {
      // Redis may have queued it with its mark: the caller hears of it once the mark is gone.
      const auto gone = marks_->remove(queued.mark);
      named_logger("vaxo_tasks")->error("Background job {} may have been queued; its caller is answered once its mark has run out",
                                        family);
      std::this_thread::sleep_until(gone);
    }
    throw;
  } catch (...) {
    // Any other failure removes the mark without waiting for it to run out and reaches the caller
    // unchanged.
    if (caller_waits) marks_->remove(queued.mark);
    throw;
  }
  return queued;
}

// An unknown task or a missing broker throws before anything is written. The returned handle
// follows the job by the id made here.
AsyncResult TaskApp::delay(const std::string& task, Json args, const JobLease* lease, bool caller_waits) {
  if (!registry_.find(task)) throw std::invalid_argument("Unknown task: " + task);
  if (!broker_)
    throw vaxo_core::ServiceUnavailableError("The task queue needs VAXO_REDIS_URL to queue jobs");
  std::string id = new_task_id();
  Json message = Json::object();
  message["id"] = id;
  message["task"] = task;
  message["args"] = std::move(args);
  message["retries"] = 0;
  broker_->stamp(message);
  // Read now, because the message is moved away when it is enqueued.
  const long long start_by = message["start_by"].get<long long>();
  rewrite_lease(lease);  // whatever the request did since it wrote it
  QueuedFamily queued = queue_family(id, false, lease, caller_waits, [&](std::string& registered, auto expiry, auto until) {
    broker_->enqueue(std::move(message), lease, &registered, expiry, until);
  });
  queued.start_by = start_by;
  return AsyncResult(id, broker_, std::move(queued));
}

// Builds one message for the merge and one for each member. The merge's id is the chord's own, so
// the returned handle follows the merge's result. Members carry the chord's id and their index in
// the group, which keeps their results in order whichever finishes first.
AsyncResult TaskApp::chord(const std::vector<Signature>& group, const Signature& merge, const JobLease* lease,
                           bool caller_waits, const ChordPlaces& places) {
  for (const auto& s : group)
    if (!registry_.find(s.task)) throw std::invalid_argument("Unknown task: " + s.task);
  if (!registry_.find(merge.task)) throw std::invalid_argument("Unknown task: " + merge.task);
  last_places(places, group.size());  // every place names a job
  if (!broker_)
    throw vaxo_core::ServiceUnavailableError("The task queue needs VAXO_REDIS_URL to queue jobs");
  std::string chord_id = new_task_id();
  Json merge_message = Json::object();
  merge_message["id"] = chord_id;
  merge_message["task"] = merge.task;
  merge_message["args"] = merge.args;
  merge_message["retries"] = 0;
  merge_message["chord_results"] = true;
  // Left out when empty, which stands for one place per member in group order.
  if (!places.empty()) merge_message["places"] = places;
  broker_->stamp(merge_message);
  const long long start_by = merge_message["start_by"].get<long long>();
  std::vector<Json> members;
  members.reserve(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    Json m = Json::object();
    m["id"] = new_task_id();
    m["task"] = group[i].task;
    m["args"] = group[i].args;
    m["retries"] = 0;
    m["chord"] = Json{{"id", chord_id}, {"index", i}};
    members.push_back(std::move(m));
  }
  rewrite_lease(lease);  // whatever the request did since it wrote it
  QueuedFamily queued =
      queue_family(chord_id, true, lease, caller_waits, [&](std::string& registered, auto expiry, auto until) {
        broker_->enqueue_chord(chord_id, std::move(merge_message), std::move(members), lease, &registered, expiry,
                               until);
      });
  queued.start_by = start_by;
  return AsyncResult(chord_id, broker_, std::move(queued));
}

// Does not look the id up. Without a broker a handle is still given, and waiting on it throws.
AsyncResult TaskApp::result(const std::string& id) const {
  if (!broker_) return AsyncResult(id, std::shared_ptr<RedisBroker>());
  return AsyncResult(id, broker_);
}

// The job has run by the time this returns, so the handle holds its outcome. A failed job does not
// throw here but when its value is asked for; an unknown task throws at once.
AsyncResult TaskApp::apply(const std::string& task, Json args, const JobLease* lease) {
  auto def = registry_.find(task);
  if (!def) throw std::invalid_argument("Unknown task: " + task);
  std::string id = new_task_id();
  TaskOutcome o = run_here(*this, *def, id, args, &args, nullptr, lease);
  return AsyncResult(std::move(id), std::move(o));
}

// Raises a failed job's error directly, where apply would keep it in the handle. args is passed a
// second time as owned, so the last possible attempt may take it apart instead of copying from it.
Json TaskApp::run_inline(const std::string& task, Json args) {
  auto def = registry_.find(task);
  if (!def) throw std::invalid_argument("Unknown task: " + task);
  return value_of(run_here(*this, *def, new_task_id(), args, &args));
}

namespace {

// The chord in the calling thread: the members one after another, each result moved into the
// merge's arguments, or, for a merge that reads them one at a time, written as text at once
// (its value freed); the first failure is the chord's outcome. All its jobs, retries and their
// delays included, share one soft limit, the largest of their tasks', so that past it the chord
// fails with that limit's error and its remaining jobs do not run.
TaskOutcome chord_here(TaskApp& app, const std::vector<Signature>& group, const Signature& merge,
                       const JobLease* lease, const ChordPlaces& places = {}) {
  last_places(places, group.size());  // every place names a job
  auto merge_def = app.registry().find(merge.task);
  if (!merge_def) throw std::invalid_argument("Unknown task: " + merge.task);
  // All definitions are looked up before the first run, so an unknown task cannot leave the chord
  // half done. Holding them also keeps them alive until their turn.
  std::vector<std::shared_ptr<const TaskDefinition>> defs;
  defs.reserve(group.size());
  // Soft limits of 60, 120 and 90 s give the chord as a whole 120 s.
  double family_limit = time_limits(merge_def->policy, app.options()).soft;
  for (const auto& s : group) {
    auto def = app.registry().find(s.task);
    if (!def) throw std::invalid_argument("Unknown task: " + s.task);
    family_limit = std::max(family_limit, time_limits(def->policy, app.options()).soft);
    defs.push_back(std::move(def));
  }
  // In force until this function returns, the merge included; run_attempt sets each job's own
  // limit inside it.
  const vaxo_core::ScopedSoftTimeLimit family(family_limit);
  if (merge_def->options.members_one_by_one) {
    std::vector<std::string> texts;
    texts.reserve(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
      // The group's arguments belong to the caller, so they are not offered to the job as owned.
      TaskOutcome o = run_here(app, *defs[i], new_task_id(), group[i].args, nullptr, nullptr, lease);
      if (o.state != TaskState::Success) return o;
      // Invalid UTF-8 in a value is replaced rather than thrown on, so a stray byte does not fail
      // the chord.
      texts.push_back(o.result_text ? std::move(*o.result_text)
                                    : vaxo_json::dump(o.result, Json::error_handler_t::replace));
    }
    HeldMemberTexts members(std::move(texts), places);
    // null stands where the results would be, as this merge reads them through members.
    Json args = merge_arguments(Json(nullptr), merge.args);
    return run_here(app, *merge_def, new_task_id(), args, &args, &members, lease);
  }
  Json results = Json::array();
  results.get_ref<Json::array_t&>().reserve(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    TaskOutcome o = run_here(app, *defs[i], new_task_id(), group[i].args, nullptr, nullptr, lease);
    if (o.state != TaskState::Success) return o;
    results.push_back(std::move(o.result));
  }
  Json args = merge_arguments(placed_results(std::move(results), places), merge.args);
  return run_here(app, *merge_def, new_task_id(), args, &args, nullptr, lease);
}

}  // namespace

AsyncResult TaskApp::apply_chord(const std::vector<Signature>& group, const Signature& merge) {
  // Members and merge run under ids of their own; the one made below names just the returned
  // handle.
  TaskOutcome o = chord_here(*this, group, merge, nullptr);
  return AsyncResult(new_task_id(), std::move(o));
}

Json TaskApp::run_chord_inline(const std::vector<Signature>& group, const Signature& merge) {
  return value_of(chord_here(*this, group, merge, nullptr));
}

// Differs from run_inline in that a text handed over by the job is returned unparsed.
JobAnswer TaskApp::run_inline_answer(const std::string& task, Json args) {
  auto def = registry_.find(task);
  if (!def) throw std::invalid_argument("Unknown task: " + task);
  return answer_of(run_here(*this, *def, new_task_id(), args, &args));
}

JobAnswer TaskApp::run_chord_inline_answer(const std::vector<Signature>& group, const Signature& merge,
                                           const JobLease* lease, const ChordPlaces& places) {
  return answer_of(chord_here(*this, group, merge, lease, places));
}

// Runs a merge over member results that exist already. One that reads its members one at a time
// gets them as they are; for any other they are first gathered into an array.
JobAnswer TaskApp::run_merge_inline_answer(const Signature& merge, MemberResults& members) {
  auto def = registry_.find(merge.task);
  if (!def) throw std::invalid_argument("Unknown task: " + merge.task);
  if (def->options.members_one_by_one) {
    Json args = merge_arguments(Json(nullptr), merge.args);
    return answer_of(run_here(*this, *def, new_task_id(), args, &args, &members));
  }
  Json results = Json::array();
  results.get_ref<Json::array_t&>().reserve(members.size());
  for (std::size_t i = 0, n = members.size(); i < n; ++i) {
    const MemberResult member = members.next();
    // A member comes either as a value, which is moved out of its source, or as text to parse.
    // Text that is not JSON becomes null, so the array keeps one entry per member and the later
    // ones stay in position.
    if (member.value != nullptr) {
      results.push_back(std::move(*member.value));
    } else {
      Json value = vaxo_json::parse_or_discarded(member.text);
      results.push_back(value.is_discarded() ? Json() : std::move(value));
    }
  }
  Json args = merge_arguments(std::move(results), merge.args);
  return answer_of(run_here(*this, *def, new_task_id(), args, &args));
}

// The limit an attempt of this task runs under, once the queue's values have filled in for what
// the task does not name.
double TaskApp::soft_time_limit(const std::string& task) const {
  auto def = registry_.find(task);
  if (!def) throw std::invalid_argument("Unknown task: " + task);
  return time_limits(def->policy, options_).soft;
}

std::vector<std::string> TaskApp::ping(std::optional<double> timeout_seconds) {
  if (!broker_) return {};
  // Its calls end within a mark's life past the ping's own wait, as a request's calls do.
  return broker_->ping(timeout_seconds.value_or(options_.ping_timeout_seconds), marks_->life());
}

// A ping that throws counts as no worker, so callers get false and not an exception. Without a
// broker ping gives no replies, which is false as well.
bool TaskApp::is_worker_available() {
  static const std::string kLogger = "vaxo_server_plugins.background_task.utils";
  try {
    std::vector<std::string> replies = ping();
    named_logger(kLogger)->info("Worker available: {}", replies.empty() ? "[]" : "True");
    return !replies.empty();
  } catch (const std::exception& e) {
    named_logger(kLogger)->error("Failed to check worker availability: {}", e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------------------------

void set_current_app(std::shared_ptr<TaskApp> app) {
  std::lock_guard lock(g_current_mutex);
  g_current = std::move(app);
}

// The returned pointer shares ownership, so the app stays alive for the caller even if another one
// is set meanwhile.
std::shared_ptr<TaskApp> current_app() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

// Finds the last place each job is used at, where its result can be moved and no longer needs
// copying. For 3 jobs and places {0, 2, 0} it gives {2, 0, 1}: job 1 is named nowhere and keeps 0,
// so an entry means something only for a job that has a place. A place beyond the group throws,
// and some callers want just that check.
std::vector<std::size_t> last_places(const ChordPlaces& places, std::size_t jobs) {
  std::vector<std::size_t> last(jobs, 0);
  for (std::size_t k = 0; k < places.size(); ++k) {
    if (places[k] >= jobs) throw std::invalid_argument("A chord place names no job of its group");
    last[places[k]] = k;
  }
  return last;
}

// Results [a, b] with places {1, 0, 1} become [b, a, b], the first b copied and the second moved.
// A job that no place names is dropped, and empty places give the results back unchanged.
Json placed_results(Json results, const ChordPlaces& places) {
  if (places.empty()) return results;
  auto& jobs = results.get_ref<Json::array_t&>();
  const std::vector<std::size_t> last_place = last_places(places, jobs.size());
  Json placed = Json::array();
  placed.get_ref<Json::array_t&>().reserve(places.size());
  for (std::size_t k = 0; k < places.size(); ++k) {
    Json& result = jobs[places[k]];
    placed.push_back(last_place[places[k]] == k ? std::move(result) : Json(result));
  }
  return placed;
}

// Puts the members' results before the merge's own arguments: null gives [results], [1, 2] gives
// [results, 1, 2], {"x": 1} gives an object with "results" and "x", and a lone 7 gives [results,
// 7]. A "results" among the merge's own arguments gives way to the members'.
Json merge_arguments(Json results, const Json& own_args) {
  if (own_args.is_null()) return Json::array({std::move(results)});
  if (own_args.is_array()) {
    Json args = Json::array();
    args.push_back(std::move(results));
    for (const auto& a : own_args) args.push_back(a);
    return args;
  }
  if (own_args.is_object()) {
    vaxo_json::ObjectBuilder args(own_args.size() + 1);
    args.set("results", std::move(results));
    for (const auto& [k, v] : own_args.items())
      if (k != "results") args.set(k, v);
    return args.take();
  }
  return Json::array({std::move(results), own_args});
}

// With a queue of soft 60 and hard 90, a task that names hard 30 gets 30 and 30, and one that
// names soft 120 gets 120 and 120. Limits that a registered task names both of cannot cross, as
// TaskRegistry::add refuses them.
TimeLimits time_limits(const RetryPolicy& policy, const TaskQueueOptions& options) {
  TimeLimits limits{policy.soft_time_limit.value_or(options.soft_time_limit_seconds),
                    policy.time_limit.value_or(options.time_limit_seconds)};
  // A limit the task names wins; the queue's other one moves to it rather than cross it.
  if (limits.hard < limits.soft) {
    if (policy.time_limit) {
      limits.soft = limits.hard;
    } else {
      limits.hard = limits.soft;
    }
  }
  return limits;
}

// With backoff a delay of 5 gives 5, 10, 20 and 40 for retries 0 to 3, and a maximum of 30 cuts
// the last to 30. Without backoff the delay stays the same and the maximum is not applied.
double retry_delay(const RetryPolicy& policy, int retries) {
  double d = policy.default_retry_delay;
  if (policy.retry_backoff && d > 0) {
    d = d * std::pow(2.0, std::max(0, retries));
    d = std::min(d, policy.retry_backoff_max);
  }
  return d;
}

// Runs the task once and sorts what came of it into success, retry or failure; whatever the task
// throws ends up in the result. Waiting out the countdown and running again is left to the caller.
AttemptResult run_attempt(TaskApp& app, const TaskDefinition& task, const std::string& id,
                          int retries, const Json& args, Json* owned, MemberResults* members) {
  AttemptResult out;
  TaskContext ctx(app, id, task.name, retries);
  ctx.max_retries = task.policy.max_retries;
  // The task may take args apart only in an attempt that no other can follow; earlier ones must
  // leave them whole for the next. With max_retries 2 that is the attempt with retries 2.
  if (owned == &args && retries >= task.policy.max_retries) ctx.owned_args = owned;
  ctx.member_results = members;
  // Ends when this function returns, so a delay before the next attempt does not count against it.
  vaxo_core::ScopedSoftTimeLimit limit(time_limits(task.policy, app.options()).soft);
  try {
    out.value = task.function(ctx, args);
    // A text set by the task takes the place of its return value, which is dropped.
    if (ctx.result_text) {
      out.value = Json();
      out.text = std::move(ctx.result_text);
    }
    out.kind = AttemptResult::Kind::Success;
  } catch (const RetryRequested& r) {
    out.error = r.what();
    out.status_code = r.status_code();
    if (retries < task.policy.max_retries) {
      out.kind = AttemptResult::Kind::Retry;
      // A delay the task asked for goes before the policy's. One that is negative, infinite or NaN
      // becomes 0, as the wait needs a finite time.
      out.countdown = r.countdown().value_or(retry_delay(task.policy, retries));
      if (!std::isfinite(out.countdown) || out.countdown < 0) out.countdown = 0;
    } else {
      // The retries are used up, so the error that asked for another becomes the job's failure.
      out.kind = AttemptResult::Kind::Failure;
      out.unavailable = r.unavailable();
    }
  } catch (const vaxo_core::InfrastructureError& e) {
    // Handlers are tried from the top, so the kinds that set unavailable stand before the general
    // ones, which would otherwise take them.
    out.kind = AttemptResult::Kind::Failure;
    out.error = e.what();
    out.status_code = e.status_code();
    out.unavailable = true;
  } catch (const vaxo_core::WorkStopped& e) {
    out.kind = AttemptResult::Kind::Failure;
    out.error = e.what();
    out.status_code = e.status_code();
    out.unavailable = true;
  } catch (const vaxo_core::VaxoException& e) {
    out.kind = AttemptResult::Kind::Failure;
    out.error = e.what();
    out.status_code = e.status_code();
  } catch (const std::exception& e) {
    out.kind = AttemptResult::Kind::Failure;
    // Such an error brings no status code, so the result keeps its default one.
    out.error = e.what();
  } catch (...) {
    out.kind = AttemptResult::Kind::Failure;
    out.error = "Unknown error in task " + task.name;
  }
  return out;
}

namespace {
// One flag per thread, so a job on one thread does not change what runs_on_worker says on another.
thread_local bool t_on_worker = false;
}  // namespace

bool runs_on_worker() noexcept { return t_on_worker; }

// The former value is put back at the end rather than false, so scopes can nest. A scope has to
// end on the thread it began on.
WorkerRunScope::WorkerRunScope() noexcept : previous_(t_on_worker) { t_on_worker = true; }

WorkerRunScope::~WorkerRunScope() { t_on_worker = previous_; }

// A random version 4 UUID as text. Each thread has its own generator, seeded once from two draws
// of random_device, so no lock is needed.
std::string new_task_id() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }());
  std::uint64_t hi = rng(), lo = rng();
  // The mask clears bits 12 to 15 and the OR puts 4 there, so the third group begins with 4. The
  // top two bits of lo become 10, so the fourth group begins with 8, 9, a or b.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  // hi fills the groups of 8, 4 and 4 digits and lo those of 4 and 12, with leading zeros kept so
  // that the length is fixed.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL);
}

}  // namespace vaxo_tasks
