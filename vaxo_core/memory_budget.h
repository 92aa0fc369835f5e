#pragma once
// The memory that the children of this process (document conversions) may use together. Every
// limited child reserves the memory it may use before it starts and gives it back when it has
// ended (`MemoryBudget::reserve`, an RAII `MemoryReservation`), so however many requests convert
// at once, their children together stay within the budget.
//
// A reservation that does not fit now waits its turn: waiters are served strictly in the order
// they came, so a large conversion is not passed over again and again by small ones that would
// still fit. The wait is bounded (the caller's wait, and this thread's soft time limit):
//   - a need larger than the whole budget can never fit: MemoryLimitExceeded (413) at once;
//   - a need that finds no room within the wait: MemoryBudgetBusy (503, with a Retry-After);
//   - the thread's soft time limit passing while it waits: SoftTimeLimitExceeded (504);
//   - the thread's work stopped while it waits (time_limit.h ScopedStopFlag): WorkStopped.
//
//   auto reservation = vaxo_core::conversion_memory_budget().reserve(need, capacity, wait);
//   ... run the child ...   // the memory goes back when `reservation` is destroyed
//
// The capacity is given with each call (the settings' value, the same for every call of a
// server); a waiter fits when the memory in use plus its own need is within its capacity.
//
// Settings (read by `conversion_options`, child_process.h):
//   VAXO_CONVERT_BUDGET_BYTES         memory all conversion children may use together (default:
//                                     half of the machine's memory, or of the memory limit of
//                                     the process's control group when that is lower; 0: none)
//   VAXO_CONVERT_BUDGET_WAIT_SECONDS  how long a conversion waits for room (default 30)
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "vaxo_core/exceptions.h"

namespace vaxo_core {

inline constexpr const char* kConvertBudgetBytesSetting = "VAXO_CONVERT_BUDGET_BYTES";
inline constexpr const char* kConvertBudgetWaitSecondsSetting = "VAXO_CONVERT_BUDGET_WAIT_SECONDS";
inline constexpr long long kDefaultConvertBudgetWaitSeconds = 30;

// Work that needs more memory than it may ever have: a need beyond the whole budget (refused
// before anything runs), or a child that ran out of the memory its input allows. Answered 413.
class MemoryLimitExceeded : public VaxoException {
 public:
  explicit MemoryLimitExceeded(const std::string& message) : VaxoException(message, 413) {}
};

// No room in the budget within the wait. Answered 503 with "Retry-After: <retry_after()>".
class MemoryBudgetBusy : public ServiceUnavailableError {
 public:
  MemoryBudgetBusy(const std::string& message, long long retry_after_seconds)
      : ServiceUnavailableError(message), retry_after_(std::to_string(retry_after_seconds)) {}
  // Seconds, as the Retry-After header writes them.
  const std::string& retry_after() const noexcept { return retry_after_; }

 private:
  std::string retry_after_;
};

class MemoryBudget;

// Memory held from a budget; given back when destroyed. An empty reservation holds nothing.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  ~MemoryReservation() { release(); }
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  std::uint64_t bytes() const noexcept { return bytes_; }
  // Gives the memory back now.
  void release() noexcept;

 private:
  friend class MemoryBudget;
  MemoryReservation(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}

  MemoryBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

class MemoryBudget {
 public:
  MemoryBudget() = default;
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Reserves `bytes` of a budget of `capacity` bytes, waiting at most `wait` for room in
  // first-come order. A `capacity` of 0 (no budget) or a need of 0 gives an empty reservation at
  // once. Throws MemoryLimitExceeded when `bytes` > `capacity`, MemoryBudgetBusy when the wait
  // ends without room, SoftTimeLimitExceeded when this thread's soft time limit passes first,
  // WorkStopped when this thread's work is stopped first.
  MemoryReservation reserve(std::uint64_t bytes, std::uint64_t capacity, std::chrono::milliseconds wait);

  // The memory reserved now, and how many reservations wait (for tests and measurements).
  std::uint64_t in_use() const;
  std::size_t waiting() const;

 private:
  friend class MemoryReservation;
  void give_back(std::uint64_t bytes) noexcept;

  struct Waiter {
    std::uint64_t bytes;
    std::uint64_t capacity;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t in_use_ = 0;
  std::list<Waiter> queue_;
};

// The one budget of the conversion children of this process.
MemoryBudget& conversion_memory_budget();

// The default of VAXO_CONVERT_BUDGET_BYTES: half of the physical memory, or of the memory limit
// of this process's control group (cgroup v2 memory.max, v1 memory.limit_in_bytes) when one is
// set and lower. Read once.
std::uint64_t default_conversion_budget_bytes();

// A byte count as messages show it: "5368709120 bytes (5.0 GiB)".
std::string memory_text(std::uint64_t bytes);

}  // namespace vaxo_core
