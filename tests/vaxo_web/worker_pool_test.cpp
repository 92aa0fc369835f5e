// The worker pool's wake-ups: every task that may run gets a worker, however the submissions
// and the workers' own hand-overs interleave (a lost wake-up leaves a task waiting with
// workers asleep, which these tests see as a deadline passed); and how a group's workers are
// shared among its clients and their users.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vaxo_web/worker_pool.h"
#include "server_fixture.h"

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

// Two clients with many tasks hold a group's whole share; a third one's single task gets the
// next worker that frees, and as more clients wait each one's share shrinks to an even split.
TEST(WorkerPoolFairness, EachWaitingClientGetsItsTurnAndSharesShrinkAsClientsWait) {
  {
    web_test::Started started;
    WorkerPool pool(5, 0, 4, 2, 1);  // a group's share 4, a client's 2
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(pool.try_submit([&] { started.run("a"); }, "g", 1));
      ASSERT_TRUE(pool.try_submit([&] { started.run("b"); }, "g", 2));
    }
    ASSERT_TRUE(started.wait_for(4));
    ASSERT_TRUE(pool.try_submit([&] { started.run("c"); }, "g", 3));
    started.let_go_one();
    ASSERT_TRUE(started.wait_for(5));
    EXPECT_EQ(started.labels()[4], "c");
    started.let_go_all();
    pool.stop();
  }
  web_test::Started started;
  WorkerPool pool(7, 0, 6, 4, 1);  // a group's share 6, a client's 4
  const char* labels[] = {"a", "b", "c"};
  std::size_t expected_running[] = {4, 6, 6};  // a alone takes its 4, b the group's last 2
  for (int client = 0; client < 3; ++client) {
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(pool.try_submit([&, client] { started.run(labels[client]); }, "g", static_cast<std::uint64_t>(client)));
    ASSERT_TRUE(started.wait_for(expected_running[client]));
  }
  for (std::size_t n = 7; n <= 9; ++n) {  // a's first three finish, one at a time
    started.let_go_one();
    ASSERT_TRUE(started.wait_for(n));
  }
  EXPECT_EQ(started.running("a"), 2);
  EXPECT_EQ(started.running("b"), 2);
  EXPECT_EQ(started.running("c"), 2);
  started.let_go_all();
  pool.stop();
}

// Within a client, its users take turns: a user with one task waiting goes before another
// user's long queue, and two users' queues alternate.
TEST(WorkerPoolFairness, UsersOfOneClientTakeTurns) {
  web_test::Started started;
  WorkerPool pool(2, 0, 1, 1, 1);  // one worker for the group
  ASSERT_TRUE(pool.try_submit([&] { started.run("u1"); }, "g", 7, 1));
  ASSERT_TRUE(started.wait_for(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.try_submit([&] { started.run("u1"); }, "g", 7, 1));
  ASSERT_TRUE(pool.try_submit([&] { started.run("u2"); }, "g", 7, 2));
  ASSERT_TRUE(pool.try_submit([&] { started.run("u3"); }, "g", 7, 3));
  ASSERT_TRUE(pool.try_submit([&] { started.run("u3"); }, "g", 7, 3));
  for (std::size_t n = 2; n <= 7; ++n) {
    started.let_go_one();
    ASSERT_TRUE(started.wait_for(n));
  }
  EXPECT_EQ(started.labels(), (std::vector<std::string>{"u1", "u2", "u3", "u1", "u3", "u1", "u1"}));
  started.let_go_all();
  pool.stop();
}
