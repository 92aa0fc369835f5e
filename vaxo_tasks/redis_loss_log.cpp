/*
 * Turns the Redis failures of a worker's threads into few log lines. failed and reached share
 * their state under a mutex, and the atomic flag lets reached return without locking while nothing
 * is lost.
 */
#include "vaxo_tasks/redis_loss_log.h"

#include <spdlog/spdlog.h>

#include "vaxo_core/logging.h"

namespace vaxo_tasks {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = vaxo_core::get_logger("vaxo_tasks.worker");
  return logger;
}

}  // namespace

RedisLossLog::RedisLossLog(std::string worker, std::chrono::milliseconds summary_every)
    : worker_(std::move(worker)), summary_every_(summary_every) {}

void RedisLossLog::failed(const std::exception& error) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Measured from the last error line, so a new loss soon after it is counted and not logged.
  const bool recent = logged_once_ && now - last_line_ < summary_every_;
  if (!lost_.load(std::memory_order_relaxed)) {
    lost_.store(true, std::memory_order_relaxed);
    lost_since_ = now;
    loss_logged_ = !recent;
    if (!recent) {
      log()->error("Worker {} lost Redis: {}", worker_, error.what());
      last_line_ = now;
      logged_once_ = true;
      unlogged_ = 0;
      return;
    }
  }
  // Reached by failures of a loss that goes on and by the first one of a recent loss.
  ++unlogged_;
  if (recent) return;
  log()->error("Worker {} still cannot use Redis: {} failure(s) since the last report, the last one: {}", worker_,
               unlogged_, error.what());
  last_line_ = now;
  logged_once_ = true;
  loss_logged_ = true;
  unlogged_ = 0;
}

void RedisLossLog::reached() {
  if (!lost_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  // Asked again under the lock, as another thread may have ended the loss in between.
  if (!lost_.load(std::memory_order_relaxed)) return;
  lost_.store(false, std::memory_order_relaxed);
  // A loss that was never logged ends without a line too.
  if (!loss_logged_) return;
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_since_).count();
  log()->info("Worker {} reached Redis again after {:.1f} s", worker_, seconds);
}

}  // namespace vaxo_tasks
