#include "vaxo_tasks/revocation.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"

namespace vaxo_tasks {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = vaxo_core::get_logger("vaxo_tasks");
  return logger;
}

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{2000};

}  // namespace

std::string given_up_text(const std::string& family) {
  return "The background job " + family + " was given up by its caller";
}

TaskOutcome given_up_outcome(const std::string& family) {
  TaskOutcome o;
  o.state = TaskState::Failure;
  o.error = given_up_text(family);
  o.status_code = 504;
  return o;
}

HeldRevocations::HeldRevocations(Write write, std::size_t capacity)
    : write_(std::move(write)), capacity_(std::max<std::size_t>(1, capacity)) {}

HeldRevocations::~HeldRevocations() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (held_.empty()) return;
  std::string families;
  for (const auto& r : held_) families += (families.empty() ? "" : ", ") + r.family;
  log()->error("{} revocation(s) were never written, Redis did not answer; their jobs may still run: {}",
               held_.size(), families);
}

bool HeldRevocations::hold(Revocation revocation) {
  std::size_t held = 0;
  {
    std::lock_guard lock(mutex_);
    if (held_.size() >= capacity_) {
      log()->error("Could not keep the revocation of background job {}: {} revocations wait for Redis already; "
                   "its jobs may run when Redis answers again",
                   revocation.family, held_.size());
      return false;
    }
    held_.push_back(std::move(revocation));
    held = held_.size();
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
  log()->warn("Revocation held until Redis answers again ({} held)", held);
  return true;
}

bool HeldRevocations::full() const {
  std::lock_guard lock(mutex_);
  return held_.size() >= capacity_;
}

std::size_t HeldRevocations::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

bool HeldRevocations::flush_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  hurry_ = true;
  changed_.notify_all();
  return changed_.wait_until(lock, deadline, [this] { return held_.empty(); });
}

void HeldRevocations::run() {
  auto pause = kFirstPause;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !held_.empty(); });
    if (stopping_) return;
    const Revocation next = held_.front();
    lock.unlock();
    bool written = false;
    try {
      write_(next);
      written = true;
    } catch (const std::exception&) {
      // Redis still fails: tried again after the pause.
    }
    lock.lock();
    if (written) {
      held_.pop_front();
      pause = kFirstPause;
      log()->info("Background job {} revoked once Redis answered again ({} still held)", next.family, held_.size());
      changed_.notify_all();
      continue;
    }
    changed_.wait_for(lock, pause, [this] { return stopping_ || hurry_; });
    pause = hurry_ ? kFirstPause : std::min(pause * 2, kLongestPause);
    hurry_ = false;
  }
}

}  // namespace vaxo_tasks
