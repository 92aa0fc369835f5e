// The worker's limits: runs past their hard time limit, and jobs taken over from dead workers
// too often (see worker.h).
#include <spdlog/spdlog.h>

#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_tasks/worker.h"

namespace vaxo_tasks {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = vaxo_core::get_logger("vaxo_tasks.worker");
  return logger;
}

}  // namespace

void Worker::enforce_time_limits(RedisConnection& c) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    for (auto it = running_.begin(); it != running_.end();) {
      const std::shared_ptr<RunningJob>& job = it->second;
      int running = RunningJob::kRunning;
      if (now < job->deadline || !job->state.compare_exchange_strong(running, RunningJob::kAbandoned)) {
        ++it;
        continue;
      }
      ++*abandoned_;
      overdue_.push_back(job);
      // The thread cannot be stopped: it is left to end alone and a fresh one takes the slot.
      std::thread& executor = executors_.at(job->slot);
      if (executor.joinable()) executor.detach();
      if (!stopping_) {
        executor = std::thread([this, slot = job->slot] { executor_loop(slot); });
      } else {
        --live_executors_;  // the slot is no longer served (see join)
        executors_ended_.notify_all();
      }
      it = running_.erase(it);
    }
  }
  // The entries stay in flight (kept claimed) until their failure is recorded.
  while (!overdue_.empty()) {
    const std::shared_ptr<RunningJob> job = overdue_.front();
    TaskOutcome outcome;
    outcome.state = TaskState::Failure;
    outcome.error = "Time limit exceeded (" + vaxo_core::time_limit_text(job->limit) + " s)";
    outcome.status_code = 504;
    end_family(broker_->finish(c, job->delivery, outcome));
    log()->error("Worker {}: task {} [{}] failed: {}; its thread is left behind", name_, job->task,
                 job->delivery.message.value("id", ""), outcome.error);
    overdue_.erase(overdue_.begin());
    ++jobs_done_;
    std::lock_guard lock(mutex_);
    in_flight_.erase(job->delivery.entry_id);
  }
}

void Worker::take_over(RedisConnection& c, std::vector<Delivery> taken) {
  const long long cap = app_.options().max_deliveries;
  std::vector<Delivery> runnable;
  for (auto& d : taken) {
    if (d.deliveries <= cap || !d.message.is_object()) {  // a malformed one is dropped by handle
      runnable.push_back(std::move(d));
      continue;
    }
    TaskOutcome outcome;
    outcome.state = TaskState::Failure;
    outcome.error = "Job was delivered " + std::to_string(d.deliveries - 1) + " times without finishing";
    end_family(broker_->finish(c, d, outcome));
    log()->error("Worker {}: task {} [{}] failed: {}", name_, d.message.value("task", ""),
                 d.message.value("id", ""), outcome.error);
  }
  if (runnable.empty()) return;
  log()->info("Worker {}: took over {} job(s) of a worker that stopped answering", name_,
              runnable.size());
  std::lock_guard lock(mutex_);
  if (stopping_) return;  // let go, as stop() lets the others go
  for (auto& d : runnable) {
    in_flight_.insert(d.entry_id);
    claimed_.push_back(std::move(d));
  }
}

}  // namespace vaxo_tasks
