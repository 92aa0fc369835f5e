/*
 * Keeps a map of marks, each with its cap and the time of its last write, and renews them in Redis
 * from one background thread that the first `add` starts. `add` gives the expiry for the first
 * write, `renew` sends the later ones, and `remove` works out from the same record when the mark
 * must be gone. One mutex guards the map, the stop time and the stopping flag, and it is released
 * around calls to the broker.
 */
#include "vaxo_tasks/waiter_marks.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "vaxo_core/logging.h"
#include "vaxo_tasks/broker.h"

namespace vaxo_tasks {

namespace {

std::shared_ptr<spdlog::logger> marks_log() {
  static const auto logger = vaxo_core::get_logger("vaxo_tasks");
  return logger;
}

}  // namespace

WaiterMarks::WaiterMarks(RedisBroker& broker, std::chrono::milliseconds life)
    : broker_(broker), life_(std::max(life, std::chrono::milliseconds(100))) {}

WaiterMarks::~WaiterMarks() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

long long WaiterMarks::expiry(long long redis_at_sent, Clock::time_point sent, Clock::time_point cap) const {
  // A cap already past counts as zero time left, so the expiry is the sending time itself. With a
  // life of 1000 ms, a cap 300 ms after `sent` and a Redis clock of 50000, the result is 50300.
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(cap - sent), std::chrono::milliseconds(0));
  return redis_at_sent + std::min(life_, left).count();
}

WaiterMarks::Clock::time_point WaiterMarks::capped(Clock::time_point cap) const {
  std::lock_guard lock(mutex_);
  return stop_ ? std::min(cap, *stop_) : cap;
}

long long WaiterMarks::add(const std::string& key, Clock::time_point cap, Clock::time_point until) {
  const auto sent = Clock::now();
  // Read before the lock is taken, so a slow Redis does not hold up other callers.
  const long long redis_at_sent = broker_.redis_clock_at(sent, until);
  std::lock_guard lock(mutex_);
  marks_[key] = Mark{cap, sent};
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
  return expiry(redis_at_sent, sent, stop_ ? std::min(cap, *stop_) : cap);
}

WaiterMarks::Clock::time_point WaiterMarks::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = marks_.find(key);
  // An unknown key has nothing to wait out, so the answer is now.
  if (it == marks_.end()) return Clock::now();
  const Clock::time_point cap = stop_ ? std::min(it->second.cap, *stop_) : it->second.cap;
  const Clock::time_point gone = std::min(cap, it->second.last_sent + life_);
  marks_.erase(it);
  return gone;
}

void WaiterMarks::cap_all(Clock::time_point when) {
  {
    std::lock_guard lock(mutex_);
    // Repeated calls can only bring the stop forward.
    stop_ = stop_ ? std::min(*stop_, when) : when;
  }
  changed_.notify_all();
}

void WaiterMarks::renew() {
  const auto sent = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (marks_.empty()) return;
  }
  // Read first when the last reading is old; no write is sent without it.
  const long long redis_at_sent = broker_.redis_clock_at(sent, sent + life_);
  std::vector<std::pair<std::string, long long>> writes;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, mark] : marks_) {
      const Clock::time_point cap = stop_ ? std::min(mark.cap, *stop_) : mark.cap;
      if (cap <= sent) continue;  // gone by its cap already: its request answers without it
      // Set before the write goes out, so a `remove` that runs meanwhile already counts it; if the
      // write fails, the time given is merely later than needed.
      mark.last_sent = sent;
      writes.emplace_back(key, expiry(redis_at_sent, sent, cap));
    }
  }
  if (!writes.empty()) broker_.renew_marks(writes, sent + life_);
}

void WaiterMarks::run() {
  const auto tick = life_ / 4;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    changed_.wait(lock, [this] { return stopping_ || !marks_.empty(); });
    if (stopping_) return;
    lock.unlock();
    try {
      renew();
    } catch (const std::exception& e) {
      // The marks run out by themselves; the requests that wait hear of Redis from their reads.
      marks_log()->debug("Could not renew the marks of waiting requests: {}", e.what());
    }
    lock.lock();
    // Wakes early only for stopping: a mark added meanwhile waits for the next round, at most a
    // quarter of its life.
    changed_.wait_for(lock, tick, [this] { return stopping_; });
  }
}

}  // namespace vaxo_tasks
