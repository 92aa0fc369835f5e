// A request waiting for the family it queued, and giving it up: the wait's bounds (the wait
// setting, the thread's soft limit, the server's stop, Redis failing), the revocation, the
// revocations held for Redis, and the stop of the requests' own runs (task_app.h).
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_json/parallel.h"
#include "vaxo_tasks/broker.h"
#include "vaxo_tasks/revocation.h"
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

bool TaskApp::flush_revocations(Clock::time_point deadline) { return !held_ || held_->flush_until(deadline); }

std::size_t TaskApp::held_revocations() const { return held_ ? held_->size() : 0; }

bool TaskApp::write_revocation(const Revocation& r) {
  const bool revoked = broker_->revoke(r.family, r.chord, r.lease_registration,
                                       RedisBroker::outcome_to_json(given_up_outcome(r.family)).dump());
  if (!revoked) return false;
  if (!r.lease_key.empty() && cache_service) {
    try {
      cache_service->delete_(r.lease_key);
    } catch (const std::exception& e) {
      // Unregistered already: the entry runs out after its lifetime.
      log()->error("Could not remove the job lease {}: {}", r.lease_key, e.what());
    }
  }
  log()->info("Background job {} revoked: its caller gave up on it", r.family);
  return true;
}

TaskApp::GiveUp TaskApp::give_up(const AsyncResult& r) {
  if (!r.family_ || !r.broker_ || !held_) return GiveUp::ended;
  Revocation revocation{r.id(), r.family_->chord, r.family_->lease_registration, r.family_->lease_key};
  try {
    return write_revocation(revocation) ? GiveUp::revoked : GiveUp::ended;
  } catch (const vaxo_core::ServiceUnavailableError& e) {
    log()->error("Could not revoke the background job {} now: {}", r.id(), e.what());
    return held_->hold(std::move(revocation)) ? GiveUp::held : GiveUp::lost;
  }
}

bool TaskApp::revoke(const AsyncResult& r) {
  if (!r.family_ || !r.broker_) return false;
  const GiveUp given = give_up(r);
  return given == GiveUp::revoked || given == GiveUp::held;
}

TaskOutcome TaskApp::wait_outcome(const AsyncResult& r, bool as_text) {
  if (r.finished_) {
    if (r.finished_->state == TaskState::Failure) raise_failure(*r.finished_);
    return *r.finished_;
  }
  if (!r.broker_) throw vaxo_core::ServiceUnavailableError("The task queue needs VAXO_REDIS_URL to follow job " + r.id());
  auto bound = milliseconds(std::llround(options_.wait_seconds * 1000));
  bool cut = false;  // the thread's soft limit ends the wait first
  if (const auto deadline = vaxo_core::soft_time_limit_deadline()) {
    const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
    if (left < bound) {
      bound = std::max(milliseconds(0), left);
      cut = true;
    }
  }
  const auto deadline = Clock::now() + bound;
  // A read that Redis fails: the family cannot be followed, and its revocation is held until
  // Redis answers (no attempt now: a Redis that stalls would hold the answer up again).
  const auto read = [&] {
    try {
      return r.outcome(as_text);
    } catch (const vaxo_core::InfrastructureError& e) {
      log()->error("Could not follow the background job {}: {}", r.id(), e.what());
      if (r.family_ && held_) held_->hold(Revocation{r.id(), r.family_->chord, r.family_->lease_registration, r.family_->lease_key});
      throw;
    }
  };
  auto pause = milliseconds(2);
  for (;;) {
    const bool stopped = requests_stopped();
    TaskOutcome o = stopped ? TaskOutcome{} : read();
    if (o.state == TaskState::Success) return o;
    if (o.state == TaskState::Failure) raise_failure(o);
    const auto now = Clock::now();
    if (stopped || now >= deadline) break;
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_for(lock, std::min<Clock::duration>(pause, deadline - now), [this] { return requests_stopped(); });
    pause = std::min(pause * 2, milliseconds(100));
  }
  if (give_up(r) == GiveUp::ended) {
    // Nothing to revoke: it has just ended, and its outcome is the answer.
    TaskOutcome o = read();
    if (o.state == TaskState::Success) return o;
    if (o.state == TaskState::Failure) raise_failure(o);
  }
  if (requests_stopped()) throw vaxo_core::InfrastructureError(std::string(kStoppingText) + ": the background job " + r.id() + " was given up");
  if (cut) vaxo_core::check_soft_time_limit();  // the limit ended the wait: its error
  throw TaskTimeoutError(fmt::format("The background job {} did not finish within {:g} seconds", r.id(),
                                     static_cast<double>(bound.count()) / 1000.0));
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
