// A request waiting for the family it queued, and giving it up: the wait's bounds (the wait
// setting, the thread's soft limit, the server's stop, Redis failing), the revocation, the
// caller's mark, and the stop of the requests' own runs (task_app.h).
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_json/parallel.h"
#include "vaxo_tasks/broker.h"
#include "vaxo_tasks/revocation.h"
#include "vaxo_tasks/waiter_marks.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_tasks {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = vaxo_core::get_logger("vaxo_tasks");
  return logger;
}

constexpr const char* kStoppingText = "The server is stopping";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a revocation at the end of a wait may take past a bound the caller's mark already meets.
constexpr milliseconds kRevocationRoom{250};

}  // namespace

TaskApp::RequestStop::RequestStop(const TaskApp& app) {
  if (!runs_on_worker()) scope_.emplace(&app.requests_stopped_, kStoppingText);
}

void TaskApp::stop_requests() {
  {
    std::lock_guard lock(stop_mutex_);
    requests_stopped_.store(true, std::memory_order_release);
  }
  stop_cv_.notify_all();
}

void TaskApp::stop_requests_at(Clock::time_point when) {
  if (marks_) marks_->cap_all(when);
  stop_cv_.notify_all();  // the waits take the new bound
}

bool TaskApp::write_revocation(const AsyncResult& r, std::optional<Clock::time_point> until) {
  const QueuedFamily& f = *r.family_;
  const bool revoked = broker_->revoke(r.id(), f.chord, f.lease_registration,
                                       RedisBroker::outcome_to_json(given_up_outcome(r.id())).dump(),
                                       broker_->record_until(f.start_by), until);
  if (!revoked) return false;
  if (!f.lease_key.empty() && cache_service) {
    try {
      cache_service->delete_(f.lease_key);
    } catch (const std::exception& e) {
      // Unregistered already: the entry runs out after its lifetime.
      log()->error("Could not remove the job lease {}: {}", f.lease_key, e.what());
    }
  }
  log()->info("Background job {} revoked: its caller gave up on it", r.id());
  return true;
}

bool TaskApp::revoke(const AsyncResult& r) {
  if (!r.family_ || !r.broker_) return false;
  if (!r.family_->mark.empty()) marks_->remove(r.family_->mark);
  return write_revocation(r, std::nullopt);
}

TaskOutcome TaskApp::wait_outcome(const AsyncResult& r, bool as_text) {
  if (r.finished_) {
    if (r.finished_->state == TaskState::Failure) raise_failure(*r.finished_);
    return *r.finished_;
  }
  if (!r.broker_) throw vaxo_core::ServiceUnavailableError("The task queue needs VAXO_REDIS_URL to follow job " + r.id());
  if (!r.family_ || r.family_->mark.empty())
    throw std::logic_error("The background job " + r.id() + " was not queued for a waiting caller");
  const QueuedFamily& f = *r.family_;
  const auto soft = vaxo_core::soft_time_limit_deadline();
  const bool cut = soft && *soft <= f.answer_by;  // the thread's soft limit ends the wait first
  // A read ends before the answer is due and within a mark's life, so that one under way when
  // the server is told to stop ends before the stop.
  const auto read = [&](Clock::time_point until) { return r.outcome(as_text, std::min(until, Clock::now() + marks_->life())); };
  std::optional<std::string> failed;  // Redis failed a read: the family cannot be followed
  auto pause = milliseconds(2);
  for (;;) {
    const auto due = marks_->capped(f.answer_by);
    const auto now = Clock::now();
    if (requests_stopped() || now >= due) break;
    TaskOutcome o;
    try {
      o = read(due);
    } catch (const vaxo_core::InfrastructureError& e) {
      log()->error("Could not follow the background job {}: {}", r.id(), e.what());
      failed = e.what();
      break;
    }
    if (o.state != TaskState::Pending) {
      marks_->remove(f.mark);  // it has ended
      if (o.state == TaskState::Failure) raise_failure(o);
      return o;
    }
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_for(lock, std::min<Clock::duration>(pause, due - Clock::now()), [this] { return requests_stopped(); });
    pause = std::min(pause * 2, milliseconds(100));
  }
  // Given up: the mark is renewed no more and gone by `gone`; deleted with the revocation, the
  // answer need not wait for it. The revocation may take a moment past a bound that the mark
  // already meets.
  const auto gone = marks_->remove(f.mark);
  bool ended = false;
  try {
    ended = !write_revocation(r, std::max(gone, Clock::now() + kRevocationRoom));
  } catch (const vaxo_core::InfrastructureError& e) {
    log()->error("Could not revoke the background job {}: {}; its caller is answered once its mark has run out", r.id(),
                 e.what());
    std::this_thread::sleep_until(gone);
  }
  if (ended) {
    // Nothing to revoke: it has just ended, and its outcome is the answer.
    try {
      TaskOutcome o = read(Clock::now() + kRevocationRoom);
      if (o.state == TaskState::Success) return o;
      if (o.state == TaskState::Failure) raise_failure(o);
    } catch (const vaxo_core::InfrastructureError& e) {
      log()->error("Could not read the outcome of the background job {}: {}", r.id(), e.what());
    }
  }
  if (failed) throw vaxo_core::InfrastructureError(*failed);
  if (requests_stopped() || marks_->capped(f.answer_by) < f.answer_by)
    throw vaxo_core::InfrastructureError(std::string(kStoppingText) + ": the background job " + r.id() + " was given up");
  if (cut) vaxo_core::check_soft_time_limit();  // the limit ended the wait: its error
  throw TaskTimeoutError(fmt::format("The background job {} did not finish within {:g} seconds", r.id(),
                                     options_.wait_seconds));
}

Json TaskApp::wait(const AsyncResult& r) {
  TaskOutcome o = wait_outcome(r, false);
  if (o.result_text) return vaxo_json::parse_large(*o.result_text);
  return std::move(o.result);
}

std::string TaskApp::wait_text(const AsyncResult& r) {
  TaskOutcome o = wait_outcome(r, true);
  if (o.result_text) return std::move(*o.result_text);
  return vaxo_json::dump(o.result);
}

}  // namespace vaxo_tasks
