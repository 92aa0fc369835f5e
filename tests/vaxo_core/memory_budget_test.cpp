/*
 * Exercises a byte budget shared between threads. Each reserve() call passes the need, the
 * capacity and the longest wait, and returns a reservation whose bytes count in in_use() until it
 * is released or destroyed. A need that does not fit now joins a first-come queue, seen through
 * waiting(), and leaves it by being served or by an exception whose type tells why. The threaded
 * tests watch that queue to fix the order of events before they release memory or raise a stop.
 */
#include "vaxo_core/memory_budget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vaxo_core/time_limit.h"

namespace {

using vaxo_core::MemoryBudget;
using vaxo_core::MemoryReservation;
using namespace std::chrono_literals;

// Waits until `budget` has `count` reservations waiting, at most a few seconds.
void wait_for_waiting(const MemoryBudget& budget, std::size_t count) {
  // Gives up after 1000 sleeps of 5 ms without failing, so the caller's own checks must catch a
  // count never reached.
  for (int i = 0; i < 1000 && budget.waiting() != count; ++i) std::this_thread::sleep_for(5ms);
}

TEST(MemoryBudgetTest, ReservesWithinTheCapacityAndGivesBackOnDestruction) {
  MemoryBudget budget;
  {
    MemoryReservation first = budget.reserve(600, 1000, 0ms);
    EXPECT_EQ(first.bytes(), 600u);
    // 600 + 400 equals the capacity exactly and is still granted, even with no time to wait.
    MemoryReservation second = budget.reserve(400, 1000, 0ms);
    EXPECT_EQ(budget.in_use(), 1000u);
    // Both second and moved are destroyed at the end of the block; neither may give the 400 bytes
    // back again after release().
    MemoryReservation moved = std::move(second);
    EXPECT_EQ(budget.in_use(), 1000u) << "a move keeps the memory held once";
    moved.release();
    EXPECT_EQ(budget.in_use(), 600u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  // No budget, or nothing to reserve: at once, holding nothing.
  EXPECT_EQ(budget.reserve(1u << 30, 0, 0ms).bytes(), 0u);
  EXPECT_EQ(budget.reserve(0, 10, 0ms).bytes(), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudgetTest, ANeedBeyondTheWholeBudgetIsRefusedAtOnceAndNoRoomAfterTheWaitIsBusy) {
  MemoryBudget budget;
  const auto started = std::chrono::steady_clock::now();
  try {
    // The need exceeds the capacity even with nothing held, so waiting could not help; the 10 s
    // allowance would show up in the timing check below if it were used.
    budget.reserve(2001, 2000, 10s);
    FAIL() << "no refusal";
  } catch (const vaxo_core::MemoryLimitExceeded& e) {
    EXPECT_EQ(e.status_code(), 413);
    EXPECT_NE(std::string(e.what()).find("2001 bytes"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("VAXO_CONVERT_BUDGET_BYTES"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "refused without waiting";

  MemoryReservation held = budget.reserve(1500, 2000, 0ms);
  try {
    budget.reserve(600, 2000, 150ms);
    FAIL() << "no refusal";
  } catch (const vaxo_core::MemoryBudgetBusy& e) {
    EXPECT_EQ(e.status_code(), 503);
    EXPECT_EQ(e.retry_after(), "1");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(budget.in_use(), 1500u) << "a refused waiter holds nothing";
  // The thread's soft time limit ends a wait before the budget's own wait does.
  {
    vaxo_core::ScopedSoftTimeLimit limit(0.1);
    // The exception type shows which limit ended the wait: the budget's own would raise
    // MemoryBudgetBusy.
    EXPECT_THROW(budget.reserve(600, 2000, 10s), vaxo_core::SoftTimeLimitExceeded);
  }
  // So does a stop of the thread's work (the server stopping), and the next in line is served.
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] {
    const vaxo_core::ScopedStopFlag stoppable(&stop, "stopped for the test");
    try {
      budget.reserve(600, 2000, 10s);
      return std::string("reserved");
    } catch (const vaxo_core::WorkStopped& e) {
      return std::string(e.what());
    }
  });
  // The stop must meet a wait already in progress, so it is raised only once the thread is queued.
  wait_for_waiting(budget, 1);
  stop = true;
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "stopped for the test");
  EXPECT_EQ(budget.waiting(), 0u);
  // 1500 + 500 fills the budget exactly, and with no time to wait this succeeds only if the
  // stopped waiter has left the queue.
  EXPECT_EQ(budget.reserve(500, 2000, 0ms).bytes(), 500u);
}

TEST(MemoryBudgetTest, WaitersAreServedInTheOrderTheyCame) {
  MemoryBudget budget;
  std::mutex mutex;
  std::vector<int> order;
  MemoryReservation held = budget.reserve(600, 1000, 0ms);
  // A large need first, then a small one that would fit beside what is held (but not beside the
  // large one): the small one waits its turn behind the large one.
  const auto queue_up = [&](std::uint64_t bytes) {
    // bytes is copied because the parameter is gone once queue_up returns, while the thread may
    // still run.
    return std::async(std::launch::async, [&, bytes] {
      // The reservation outlives the push: 800 + 300 exceeds 1000, so the second thread cannot be
      // granted, let alone record itself, before the first has recorded. That makes order the
      // order of granting.
      MemoryReservation r = budget.reserve(bytes, 1000, 10s);
      std::lock_guard lock(mutex);
      order.push_back(static_cast<int>(bytes));
      return r.bytes();
    });
  };
  auto large = queue_up(800);
  wait_for_waiting(budget, 1);
  auto small = queue_up(300);
  wait_for_waiting(budget, 2);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty()) << "the small need passed the large one";
  }
  held.release();
  EXPECT_EQ(large.get(), 800u);
  EXPECT_EQ(small.get(), 300u);
  EXPECT_EQ(order, (std::vector<int>{800, 300}));
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudgetTest, ManyThreadsNeverHoldMoreThanTheCapacity) {
  MemoryBudget budget;
  constexpr std::uint64_t kCapacity = 1000;
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> most{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Needs run from 100 to 550 bytes, so each fits the capacity alone and can only be
        // delayed, not refused as too large.
        const std::uint64_t need = 100 + 50 * static_cast<std::uint64_t>((t + round) % 10);
        try {
          MemoryReservation r = budget.reserve(need, kCapacity, 10s);
          // Counted after the grant and subtracted before r is destroyed, so held never exceeds
          // what is really reserved. Subtracting later could let another thread be granted and
          // counted first, showing a false excess.
          const std::uint64_t now = held += need;
          std::uint64_t seen = most.load();
          // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
          // once a value at least as high is stored.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(1ms);
          held -= need;
        } catch (const vaxo_core::MemoryBudgetBusy&) {
          ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), kCapacity);
  EXPECT_GT(most.load(), 500u) << "reservations ran side by side";
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudgetTest, MemoryTextAndTheDefaultBudget) {
  EXPECT_EQ(vaxo_core::memory_text(5368709120u), "5368709120 bytes (5.0 GiB)");
  EXPECT_EQ(vaxo_core::memory_text(268435456u), "268435456 bytes (256 MiB)");
  // Half of what the machine (or the control group) allows: something, and not more than all.
  const std::uint64_t budget = vaxo_core::default_conversion_budget_bytes();
  EXPECT_GT(budget, 0u);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  // A control group can only lower the limit, so half the physical memory remains an upper bound.
  EXPECT_LE(budget, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 2);
}

}  // namespace
