// The worker pool's wake-ups: every task that may run gets a worker, however the submissions
// and the workers' own hand-overs interleave (a lost wake-up leaves a task waiting with
// workers asleep, which these tests see as a deadline passed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vaxo_web/worker_pool.h"

using namespace vaxo_web;
using namespace std::chrono_literals;

namespace {

// Tasks that each wait until `expected` of them run at the same time (or a deadline passes).
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  void arrive() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == expected_) cv_.notify_all();
    if (!cv_.wait_for(lock, 20s, [&] { return arrived_ >= expected_; })) ++late_;
  }
  int late() {
    std::lock_guard lock(mutex_);
    return late_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int expected_;
  int arrived_ = 0;
  int late_ = 0;
};

bool wait_until(const std::atomic<int>& counter, int value, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (counter.load() < value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

// As many tasks as workers, each needing all the others to run beside it: each must have been
// given a worker of its own, in every round, whether submitted from one thread or several,
// grouped or not.
TEST(WorkerPoolWakeUps, EveryTaskThatMayRunGetsAWorker) {
  constexpr int kWorkers = 8;
  WorkerPool pool(kWorkers, 0, kWorkers, kWorkers, 1);
  for (int round = 0; round < 200; ++round) {
    // Ungrouped tasks may use every worker, grouped ones all but the one kept for host work.
    const bool grouped = round % 2 == 1;
    const int tasks = grouped ? kWorkers - 1 : kWorkers;
    Rendezvous meet(tasks);
    std::atomic<int> done{0};
    auto task = [&] {
      meet.arrive();
      ++done;
    };
    if (round % 4 < 2) {
      for (int i = 0; i < tasks; ++i)
        ASSERT_TRUE(pool.try_submit(task, grouped ? "g" : "", static_cast<std::uint64_t>(i)));
    } else {
      std::vector<std::thread> submitters;
      for (int i = 0; i < tasks; ++i)
        submitters.emplace_back([&, i] {
          EXPECT_TRUE(pool.try_submit(task, grouped ? "g" : "", static_cast<std::uint64_t>(i)));
        });
      for (auto& t : submitters) t.join();
    }
    ASSERT_TRUE(wait_until(done, tasks, 30s)) << "round " << round << ": " << done.load() << " of " << tasks;
    ASSERT_EQ(meet.late(), 0) << "round " << round;
  }
  pool.stop();
}

// Many small tasks from several threads, host work and a group with per-client shares mixed:
// all of them run before the pool is stopped (stopping would run what is left anyway).
TEST(WorkerPoolWakeUps, BurstsFromManyThreadsAllRunWithoutStopping) {
  WorkerPool pool(16, 0, 8, 2, 2);
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool grouped = (i + t) % 3 != 0;
        while (!pool.try_submit([&] { ++ran; }, grouped ? "g" : "", static_cast<std::uint64_t>(i % 8)))
          std::this_thread::yield();
        if (i % 1000 == 0) std::this_thread::sleep_for(100us);  // let the workers fall asleep now and then
      }
    });
  for (auto& t : submitters) t.join();
  EXPECT_TRUE(wait_until(ran, kThreads * kEach, 60s)) << ran.load() << " of " << kThreads * kEach;
  pool.stop();
  EXPECT_EQ(ran.load(), kThreads * kEach);
}
