#include "vaxo_core/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "vaxo_core/time_limit.h"
#include "vaxo_process/cgroup.h"

namespace vaxo_core {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t machine_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  std::uint64_t memory = pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  if (const auto text = vaxo_process::proc_self_cgroup()) {
    const auto limit = vaxo_process::cgroup_memory_limit(*text, "/sys/fs/cgroup");
    if (limit && *limit > 0 && (memory == 0 || *limit < memory)) memory = *limit;
  }
  return memory;
}

}  // namespace

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryReservation::release() noexcept {
  if (budget_ != nullptr) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

MemoryReservation MemoryBudget::reserve(std::uint64_t bytes, std::uint64_t capacity, std::chrono::milliseconds wait) {
  if (capacity == 0 || bytes == 0) return {};
  if (bytes > capacity) {
    throw MemoryLimitExceeded("The conversion needs " + memory_text(bytes) +
                              " of memory, more than all conversions may use together: " + memory_text(capacity) +
                              " (" + kConvertBudgetBytesSetting + ")");
  }
  auto until = Clock::now() + std::max(wait, std::chrono::milliseconds(0));
  const auto soft = soft_time_limit_deadline();
  const bool soft_first = soft && *soft < until;
  if (soft_first) until = *soft;

  std::unique_lock lock(mutex_);
  const auto me = queue_.insert(queue_.end(), Waiter{bytes, capacity});
  const auto fits = [&] { return queue_.begin() == me && in_use_ + bytes <= capacity; };
  // In slices, so that a thread whose work is stopped stops waiting.
  bool fitted = fits();
  while (!fitted && !stop_requested() && Clock::now() < until) fitted = changed_.wait_until(lock, stop_check_point(until), fits);
  if (!fitted) {
    queue_.erase(me);
    lock.unlock();
    // The next in line may fit now.
    changed_.notify_all();
    check_work_stopped();
    if (soft_first) check_soft_time_limit();
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    throw MemoryBudgetBusy("No memory is free for the conversion now: it needs " + memory_text(bytes) + " of the " +
                               memory_text(capacity) + " that conversions may use together (" +
                               kConvertBudgetBytesSetting + "), and others hold it; try again later",
                           std::max<long long>(seconds, 1));
  }
  queue_.erase(me);
  in_use_ += bytes;
  lock.unlock();
  // The next in line may fit beside this one.
  changed_.notify_all();
  return MemoryReservation(this, bytes);
}

std::uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MemoryBudget::give_back(std::uint64_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= std::min(bytes, in_use_);
  }
  changed_.notify_all();
}

MemoryBudget& conversion_memory_budget() {
  static MemoryBudget budget;
  return budget;
}

std::uint64_t default_conversion_budget_bytes() {
  static const std::uint64_t bytes = machine_memory_bytes() / 2;
  return bytes;
}

std::string memory_text(std::uint64_t bytes) {
  char shown[32];
  const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  if (gib >= 1) {
    std::snprintf(shown, sizeof shown, "%.1f GiB", gib);
  } else {
    std::snprintf(shown, sizeof shown, "%.0f MiB", static_cast<double>(bytes) / static_cast<double>(1ull << 20));
  }
  return std::to_string(bytes) + " bytes (" + shown + ")";
}

}  // namespace vaxo_core
