/*
 * Keeps the time limits and stop signals that work on a thread checks as it goes. The soft limit,
 * the stop sources and the request mark are thread-local; scope objects save the old values, set
 * new ones and put them back, so scopes must end in reverse order on the thread that opened them.
 * The checks compare the steady clock with this state and throw. The stop of a server's requests
 * is separate: two process-wide atomics that request threads turn into a deadline for a call.
 */
#include "vaxo_core/time_limit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vaxo_core {

namespace {

using time_limit_detail::Limit;
using Clock = std::chrono::steady_clock;

// No value means no limit. The scopes copy the whole value, so a restored limit keeps its
// deadline, its seconds for the message and its kind.
thread_local std::optional<Limit> current_limit;
thread_local const std::atomic<bool>* stop_flag = nullptr;
thread_local const std::atomic<Clock::rep>* stop_until = nullptr;
thread_local std::string stop_message;
thread_local bool serving_requests = false;

// The requests' stop (none: Clock::rep's largest value) and its notice (none: 0).
std::atomic<Clock::rep> requests_answer_by{std::numeric_limits<Clock::rep>::max()};
std::atomic<Clock::rep> requests_notice{0};

// Negative seconds are clamped to zero, which gives a deadline that has already passed at the next
// check.
Clock::time_point deadline_in(double seconds) {
  // Limits beyond a few decades are as good as none and would overflow the clock.
  const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9)));
  return Clock::now() + span;
}

}  // namespace

// Values within 1e-9 of a whole number print without a fraction. Others start from
// std::to_string's six decimals: 0.25 is "0.250000" and loses its zeros to become "0.25".
std::string time_limit_text(double seconds) {
  const double rounded = std::round(seconds);
  if (std::fabs(seconds - rounded) < 1e-9) return std::to_string(static_cast<long long>(rounded));
  std::string text = std::to_string(seconds);
  while (!text.empty() && text.back() == '0') text.pop_back();
  // Reached when all six decimals were zeros: 2.0000001 becomes "2.000000", then "2.", then "2".
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

ScopedSoftTimeLimit::ScopedSoftTimeLimit(double seconds) : previous_(current_limit), started_(Clock::now()) {
  const Clock::time_point deadline = deadline_in(seconds);
  // Only an own limit that ends no later wins. A default limit falls through and is replaced, even
  // by a longer one.
  if (current_limit && !current_limit->is_default && current_limit->deadline <= deadline) return;
  current_limit = Limit{deadline, seconds, false};
}

ScopedSoftTimeLimit::~ScopedSoftTimeLimit() {
  // Restores the saved limit even when the constructor left it in force, in which case this
  // changes nothing. For a default limit with 10 s left, an own limit that lasted 30 s moves the
  // deadline on by 30 s, so 10 s are left again.
  current_limit = previous_;
  // A default limit set aside did not run meanwhile.
  if (current_limit && current_limit->is_default) current_limit->deadline += Clock::now() - started_;
}

ScopedDefaultTimeLimit::ScopedDefaultTimeLimit(double seconds) {
  if (current_limit) return;
  current_limit = Limit{deadline_in(seconds), seconds, true};
  set_ = true;
}

ScopedDefaultTimeLimit::~ScopedDefaultTimeLimit() {
  // Without `set_`, a scope opened under an existing limit would remove that outer limit on its
  // way out.
  if (set_) current_limit.reset();
}

// The stop message can stay in place: with both stop pointers null, no check gets as far as using
// it.
ScopedNoSoftTimeLimit::ScopedNoSoftTimeLimit()
    : previous_(current_limit), previous_flag_(stop_flag), previous_until_(stop_until) {
  current_limit.reset();
  stop_flag = nullptr;
  stop_until = nullptr;
}

ScopedNoSoftTimeLimit::~ScopedNoSoftTimeLimit() {
  current_limit = previous_;
  stop_flag = previous_flag_;
  stop_until = previous_until_;
}

// The old message is moved into this object and moved back at the end, so nested scopes each
// report their own message.
ScopedStopFlag::ScopedStopFlag(const std::atomic<bool>* flag, std::string message, const std::atomic<Clock::rep>* until)
    : previous_flag_(stop_flag), previous_until_(stop_until), previous_message_(std::move(stop_message)) {
  stop_flag = flag;
  stop_until = until;
  stop_message = std::move(message);
}

ScopedStopFlag::~ScopedStopFlag() {
  stop_flag = previous_flag_;
  stop_until = previous_until_;
  stop_message = std::move(previous_message_);
}

bool stoppable() noexcept { return stop_flag != nullptr || stop_until != nullptr; }

bool stop_requested() noexcept {
  if (stop_flag != nullptr && stop_flag->load(std::memory_order_acquire)) return true;
  // The deadline is loaded afresh on each call, so a move by another thread takes effect at the
  // next check.
  return stop_until != nullptr && Clock::now().time_since_epoch().count() >= stop_until->load(std::memory_order_acquire);
}

// The stop is looked at before the limit, so work that was stopped and is also past its limit
// throws WorkStopped.
void check_soft_time_limit() {
  check_work_stopped();
  if (current_limit && Clock::now() >= current_limit->deadline) {
    throw SoftTimeLimitExceeded("Soft time limit exceeded (" + time_limit_text(current_limit->seconds) + " s)");
  }
}

void check_work_stopped() {
  if (stop_requested()) throw WorkStopped(stop_message);
}

// With a stop in force, a wait ending in 200 ms is cut to a 50 ms slice, and one ending in 20 ms
// keeps its own end. The caller must loop until `until`, as a returned slice end does not mean the
// wait is over.
Clock::time_point stop_check_point(Clock::time_point until) noexcept {
  if (!stoppable()) return until;
  const Clock::time_point next = Clock::now() + kStopCheckInterval;
  return std::min(until, next);
}

void set_requests_stop_notice(Clock::duration notice) noexcept {
  requests_notice.store(std::max<Clock::rep>(0, notice.count()), std::memory_order_release);
}

// Absence is stored as the clock's largest tick value, so a single atomic carries both whether
// there is a stop and when.
void announce_requests_stop(std::optional<Clock::time_point> answer_by) noexcept {
  requests_answer_by.store(answer_by ? answer_by->time_since_epoch().count() : std::numeric_limits<Clock::rep>::max(),
                           std::memory_order_release);
}

std::optional<Clock::time_point> requests_stop() noexcept {
  const Clock::rep at = requests_answer_by.load(std::memory_order_acquire);
  if (at == std::numeric_limits<Clock::rep>::max()) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

// Saving the old mark lets these scopes nest: an inner one ending leaves the thread marked.
ScopedRequestThread::ScopedRequestThread() noexcept : previous_(serving_requests) { serving_requests = true; }
ScopedRequestThread::~ScopedRequestThread() { serving_requests = previous_; }
bool serves_requests() noexcept { return serving_requests; }

std::optional<Clock::time_point> request_call_deadline() noexcept {
  if (!serving_requests) return std::nullopt;
  std::optional<Clock::time_point> out = requests_stop();
  if (const Clock::rep notice = requests_notice.load(std::memory_order_acquire); notice > 0) {
    const Clock::time_point by_notice = Clock::now() + Clock::duration(notice);
    // The earlier bound wins. With a notice of 25 s and a stop announced 10 s ahead, the call gets
    // 10 s; before any announcement it gets 25 s.
    if (!out || by_notice < *out) out = by_notice;
  }
  return out;
}

std::optional<Clock::time_point> soft_time_limit_deadline() {
  if (!current_limit) return std::nullopt;
  return current_limit->deadline;
}

}  // namespace vaxo_core
