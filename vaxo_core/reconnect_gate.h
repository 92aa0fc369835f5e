#pragma once
// When a lost connection to a part of the host (the store, Redis) may be made again. While the
// part is up, every caller whose connection was lost connects again at once. Once an attempt
// failed, the part is down: callers fail fast until the next attempt is due, then one caller at
// a time makes it, and the wait between attempts doubles from kFirstWait to kLongestWait (the
// Retry-After of kInfrastructureRetryAfterSeconds), so that a part that is down costs its
// callers no connect time-out each and is found again within that wait once it is back.
#include <atomic>
#include <chrono>
#include <mutex>

namespace vaxo_core {

class ReconnectGate {
 public:
  static constexpr std::chrono::milliseconds kFirstWait{200};
  static constexpr std::chrono::milliseconds kLongestWait{5000};

  enum class Turn {
    go,      // the part is up: connect
    attempt, // the part is down and this caller makes the next attempt: report its outcome
    refused  // the part is down and the next attempt is not due, or another caller makes it
  };
  // The caller's turn now.
  Turn enter();
  // The part answered (an attempt worked, or a connection in use did): it is up.
  void succeeded();
  // The part failed a caller whose turn was `turn` (its attempt, or a connection in use): it is
  // down. A failed attempt doubles the wait before the next one; the first failure of a part
  // that was up waits kFirstWait.
  void failed(Turn turn);
  // An attempt that ended with no outcome (its caller never reached the part): the next caller
  // whose turn is due makes it.
  void abandoned();
  bool down() const { return down_.load(std::memory_order_acquire); }

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  std::atomic<bool> down_{false};  // written under the mutex, read without it on the way in
  bool attempting_ = false;
  std::chrono::milliseconds wait_{0};
  Clock::time_point due_{};
};

}  // namespace vaxo_core
