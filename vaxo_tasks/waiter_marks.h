#pragma once
// The marks of waiting callers. A request that queues a family and waits for it (a waited
// family: `TaskApp::delay`/`chord` with `caller_waits`) writes the family's mark in the same step
// that queues it ("P:waiter:<family>", broker.h); this process's renewal thread gives every mark
// of its waiting requests a new expiry once a tick, all in one round trip; a worker runs a job of
// the family only while the mark lives (RedisBroker::permits), and the request that gives up
// deletes it, or, when Redis cannot take that, simply stops renewing it. So a caller that went
// away needs nothing written later: no job of its family runs once it was answered.
//
// Each write of a mark (the queueing, a renewal) sets an expiry on Redis' clock: the sending
// time on Redis' clock as its last reading shows it (never ahead of it) plus the mark's life, and
// never past the time by which the request must be answered (its cap: the wait's bound, the
// thread's soft limit, the server's stop). So whenever Redis applies a write, late or not, the
// mark is gone by the write's sending time and its life, and by the cap; `remove` tells the
// request when that is, after which it may answer without Redis.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vaxo_tasks {

class RedisBroker;

class WaiterMarks {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks that live `life` past each write (at least 100 ms), renewed four times in a life.
  WaiterMarks(RedisBroker& broker, std::chrono::milliseconds life);
  // Stops and joins the renewal thread; the marks it renewed run out by themselves.
  ~WaiterMarks();
  WaiterMarks(const WaiterMarks&) = delete;
  WaiterMarks& operator=(const WaiterMarks&) = delete;

  std::chrono::milliseconds life() const { return life_; }

  // Registers the mark `key` of a family about to be queued, to be renewed until `cap`, and
  // gives the expiry (ms on Redis' clock) that its first write, sent now, carries. Throws what
  // reading Redis' clock throws (within `until`); nothing is registered then.
  long long add(const std::string& key, Clock::time_point cap, Clock::time_point until);
  // Stops renewing the mark and gives the time by which it is gone by itself (the last write of
  // it that may reach Redis, sent then, and its life; its cap at the latest).
  Clock::time_point remove(const std::string& key);
  // The server stops: no mark is renewed past `when`.
  void cap_all(Clock::time_point when);
  // The earliest of `cap` and the server's stop, when that is known.
  Clock::time_point capped(Clock::time_point cap) const;

 private:
  struct Mark {
    Clock::time_point cap;
    Clock::time_point last_sent;
  };
  // The expiry of a write sent at `sent` of a mark whose cap is `cap`, on Redis' clock read at
  // `redis_at_sent`.
  long long expiry(long long redis_at_sent, Clock::time_point sent, Clock::time_point cap) const;
  void run();
  // One round of renewals.
  void renew();

  RedisBroker& broker_;
  const std::chrono::milliseconds life_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Mark> marks_;
  std::optional<Clock::time_point> stop_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is there
};

}  // namespace vaxo_tasks
