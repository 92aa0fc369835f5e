#pragma once
// The soft time limit of the work running on this thread. A background job runs under one
// (`ScopedSoftTimeLimit`); once it has passed, `check_soft_time_limit` throws at once, and the
// outbound HTTP client and the job's own checks call it, so a job past its limit cannot keep
// working item after item. Threads outside a job have no limit.
//
// Two kinds of limit:
//   - a work's own limit (`ScopedSoftTimeLimit`: a job's, a conversion's, a code run's), and
//   - a default limit (`ScopedDefaultTimeLimit`: a route call's) for work that brings none.
// An own limit inside another own limit never outlives it (the earlier deadline stays). An own
// limit inside a default one takes its place for its lifetime, longer or shorter, and the
// default's clock stands still meanwhile: when the own limit ends, the default's deadline has
// moved on by the time it lasted. So a route call that runs a job in the request gives the job
// its full limit, and the route's own work before and after it shares the route's limit.
// `ScopedNoSoftTimeLimit` lifts every limit for clean-up that must run past it.
// Work may also be stopped from another thread before its limit (`ScopedStopFlag`: a queued job
// whose request gave up on it, a request's work when the server stops), or at a deadline that
// another thread moves (a queued job whose waiting caller's mark must be seen again by then): the
// same checks then throw `WorkStopped`. A stop is a flag or a deadline, so a blocking wait of such
// work (a child's run, an outbound transfer, a wait for memory or for a store session) waits in
// slices of at most `kStopCheckInterval` and looks at `stop_requested()` between them.
//
// The stop of a server's requests, for the calls a request's thread makes to a part of the host
// (the host cache's Redis, the store), which hold no soft limit: see `announce_requests_stop`.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "vaxo_core/exceptions.h"

namespace vaxo_core {

// Raised once the soft time limit has passed: "Soft time limit exceeded (N s)".
class SoftTimeLimitExceeded : public VaxoException {
 public:
  explicit SoftTimeLimitExceeded(const std::string& message) : VaxoException(message, 504) {}
};

// Raised by the same checks once the work was stopped from outside (ScopedStopFlag). A kind of
// SoftTimeLimitExceeded, so that every guard that lets the limit through lets the stop through.
class WorkStopped : public SoftTimeLimitExceeded {
 public:
  explicit WorkStopped(const std::string& message) : SoftTimeLimitExceeded(message) {}
};

namespace time_limit_detail {
struct Limit {
  std::chrono::steady_clock::time_point deadline;
  double seconds = 0;
  bool is_default = false;
};
}  // namespace time_limit_detail

// Sets this thread's own soft limit, `seconds` from now, for its lifetime and restores the
// previous one after. An own limit already set that ends earlier stays in force, so work started
// inside a job (a job run in place by another) never outlives the enclosing job's limit; a
// default limit is set aside (see above).
class ScopedSoftTimeLimit {
 public:
  explicit ScopedSoftTimeLimit(double seconds);
  ~ScopedSoftTimeLimit();
  ScopedSoftTimeLimit(const ScopedSoftTimeLimit&) = delete;
  ScopedSoftTimeLimit& operator=(const ScopedSoftTimeLimit&) = delete;

 private:
  std::optional<time_limit_detail::Limit> previous_;
  std::chrono::steady_clock::time_point started_;
};

// Sets a default soft limit, `seconds` from now, when this thread has no limit yet (any limit in
// force already bounds the work), and removes it after.
class ScopedDefaultTimeLimit {
 public:
  explicit ScopedDefaultTimeLimit(double seconds);
  ~ScopedDefaultTimeLimit();
  ScopedDefaultTimeLimit(const ScopedDefaultTimeLimit&) = delete;
  ScopedDefaultTimeLimit& operator=(const ScopedDefaultTimeLimit&) = delete;

 private:
  bool set_ = false;
};

// No soft limit and no stop on this thread for its lifetime; the previous ones are restored after.
class ScopedNoSoftTimeLimit {
 public:
  ScopedNoSoftTimeLimit();
  ~ScopedNoSoftTimeLimit();
  ScopedNoSoftTimeLimit(const ScopedNoSoftTimeLimit&) = delete;
  ScopedNoSoftTimeLimit& operator=(const ScopedNoSoftTimeLimit&) = delete;

 private:
  std::optional<time_limit_detail::Limit> previous_;
  const std::atomic<bool>* previous_flag_;
  const std::atomic<std::chrono::steady_clock::rep>* previous_until_;
};

// For its lifetime the work of this thread stops once `*flag` is set (by any thread), or once the
// steady clock reaches `*until` (its time_since_epoch in the clock's ticks, which any thread may
// move; none: no such deadline): check_soft_time_limit then throws WorkStopped(message). The flag
// and the deadline must outlive the scope; the previous ones are restored after.
class ScopedStopFlag {
 public:
  ScopedStopFlag(const std::atomic<bool>* flag, std::string message,
                 const std::atomic<std::chrono::steady_clock::rep>* until = nullptr);
  ~ScopedStopFlag();
  ScopedStopFlag(const ScopedStopFlag&) = delete;
  ScopedStopFlag& operator=(const ScopedStopFlag&) = delete;

 private:
  const std::atomic<bool>* previous_flag_;
  const std::atomic<std::chrono::steady_clock::rep>* previous_until_;
  std::string previous_message_;
};

// Throws WorkStopped when this thread's work was stopped (ScopedStopFlag), SoftTimeLimitExceeded
// when its soft limit has passed; nothing otherwise.
void check_soft_time_limit();
// Whether this thread's work may be stopped from outside (a ScopedStopFlag is in force), and
// whether it was (its flag set or its stop deadline reached): for a wait that cannot throw, such
// as a transfer's.
bool stoppable() noexcept;
bool stop_requested() noexcept;
// Throws WorkStopped when this thread's work was stopped; its soft limit is not looked at (for
// waits bounded otherwise).
void check_work_stopped();

// The longest a blocking wait of work that can be stopped goes on before it looks at its stop.
inline constexpr std::chrono::milliseconds kStopCheckInterval{50};
// The end of the next slice of a wait that would otherwise last until `until`: `until` itself on a
// thread whose work cannot be stopped (no ScopedStopFlag), else at most kStopCheckInterval from now.
std::chrono::steady_clock::time_point stop_check_point(std::chrono::steady_clock::time_point until) noexcept;
// The deadline of this thread's soft limit, none outside a job (for time-outs of blocking calls).
std::optional<std::chrono::steady_clock::time_point> soft_time_limit_deadline();

// The server's stop, as its requests see it. `vaxo serve` says at its start how long a stop signal
// leaves the work of its requests (its grace period less its answer margin: the notice), and
// announces at the signal the time by which that work must end. A call that a request's thread
// makes to a part of the host (a lease of the host cache's Redis, of the store) ends by that time
// when it begins after the announcement, and lasts no longer than the notice when it begins
// before, so that a call under way at the signal ends by then too. Threads that serve no request
// (a worker's jobs, background threads) and processes that announce nothing are not bound.
// A notice of zero (or less) is none.
void set_requests_stop_notice(std::chrono::steady_clock::duration notice) noexcept;
// None withdraws the announcement (a process that goes on serving).
void announce_requests_stop(std::optional<std::chrono::steady_clock::time_point> answer_by) noexcept;
// The announced time, none before the announcement.
std::optional<std::chrono::steady_clock::time_point> requests_stop() noexcept;

// Marks the calling thread as one that serves requests (the HTTP server's workers) for its
// lifetime; the previous mark is restored after.
class ScopedRequestThread {
 public:
  ScopedRequestThread() noexcept;
  ~ScopedRequestThread();
  ScopedRequestThread(const ScopedRequestThread&) = delete;
  ScopedRequestThread& operator=(const ScopedRequestThread&) = delete;

 private:
  bool previous_;
};
bool serves_requests() noexcept;

// When a call to a part of the host that begins now on this thread must end by the server's stop
// (see above): the announced time, or the notice from now when it comes first; none on a thread
// that serves no request, or in a process that gave neither.
std::optional<std::chrono::steady_clock::time_point> request_call_deadline() noexcept;

// A limit in seconds as the limit messages show it: "900", "0.25".
std::string time_limit_text(double seconds);

}  // namespace vaxo_core
