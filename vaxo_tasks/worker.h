#pragma once
// A worker: takes jobs from the queue in Redis and runs them on `concurrency` threads, answers
// pings, moves due retries into the queue, takes over the jobs of workers that died, renews
// the leases of queued job families and removes a family's lease once it has ended
// (job_lease.h). A job of a revoked family (TaskApp::revoke), or of a waited family whose
// caller's mark is gone (waiter_marks.h), is dropped unrun when taken; one that runs when its
// family is revoked is stopped at its next check (vaxo_core::WorkStopped) and its outcome
// dropped, and a waited family's job runs only until its permit's end (RedisBroker::permits),
// which the maintenance thread moves on as it reads the mark again. A job whose family is past
// its start deadline is failed unrun (RedisBroker::outlived).
//
// Stopping (stop, then join): no job is taken any more and the jobs taken over but not started
// are let go (another worker takes them after the visibility time-out), while the running jobs
// finish under the maintenance thread as before: their entries stay claimed, their hard limits,
// revocations and leases are watched; it ends once they have. A lost Redis is logged once, then
// counted once a minute, and its return once (redis_loss_log.h).
//
// Limits: a job taken more than VAXO_TASK_MAX_DELIVERIES times (its earlier workers died) is
// failed instead of run. A run past its hard time limit is recorded failed and acknowledged by
// the maintenance thread; its thread cannot be stopped, so it is left behind (detached) and a
// fresh executor takes its place, and the abandoned run's own outcome is dropped when it ends.
// Such a run keeps using the TaskApp, which must outlive it; `run_worker_until_signal` ends
// the process without running destructors when abandoned runs are still going at the stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vaxo_tasks/broker.h"
#include "vaxo_tasks/redis_loss_log.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_tasks {

struct WorkerOptions {
  int concurrency = 1;
  std::string name;  // empty: host name, process id and a random part
};

class Worker {
 public:
  // Throws ServiceUnavailableError when the app has no Redis.
  Worker(TaskApp& app, WorkerOptions options);
  ~Worker();  // stops and joins
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Connects (throws ServiceUnavailableError when Redis cannot be reached) and starts the threads.
  void start();
  // Asks the threads to stop: no new job is taken, running jobs finish. Safe from any thread.
  void stop();
  // Waits for the threads after stop(): the running jobs finish first, with the maintenance
  // thread still watching them.
  void join();

  const std::string& name() const { return name_; }
  std::size_t jobs_done() const { return jobs_done_.load(); }
  // Runs abandoned at their hard time limit that have not ended yet.
  int abandoned_runs() const { return abandoned_->load(); }

 private:
  // One run of a job, shared by the executor running it and the maintenance thread that watches
  // its hard time limit. Whichever moves `state` away from kRunning first answers for the entry.
  struct RunningJob {
    enum State : int { kRunning, kFinished, kAbandoned };
    Delivery delivery;
    std::string task;
    std::string family;                // RedisBroker::family_of its message
    std::atomic<bool> stop{false};     // set once its family is revoked or its caller's mark gone
    bool waited = false;               // its family's caller waits: it runs until `until`
    // The end of a waited family's permit (steady clock ticks), moved on as the mark is read.
    std::atomic<std::chrono::steady_clock::rep> until{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    std::size_t slot = 0;
    double limit = 0;  // the hard limit, seconds
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::atomic<int> state{kRunning};
    std::shared_ptr<std::atomic<int>> abandoned;  // the worker's count of abandoned runs going
  };

  void executor_loop(std::size_t slot);
  void maintenance_loop();
  void control_loop();
  // False when the run was abandoned: the calling thread no longer belongs to the worker.
  bool handle(RedisConnection& c, Delivery d, std::size_t slot);
  void enforce_time_limits(RedisConnection& c);
  // Stops the running jobs whose family was revoked or whose caller's mark is gone, and moves
  // the others' permits on.
  void stop_revoked(RedisConnection& c);
  // Drops a job of a revoked family: acknowledged, nothing recorded, its lease entry removed.
  void drop_revoked(RedisConnection& c, const Delivery& d);
  // Removes the entry of a family's lease that a finished job ended (see job_lease.h).
  void end_family(const std::optional<JobLease>& lease);
  // Gives the entries of the registered leases that are due a new lifetime.
  void renew_leases(RedisConnection& c);
  void take_over(RedisConnection& c, std::vector<Delivery> taken);
  // Sleeps `d` unless `flag` is set meanwhile (then false at once).
  bool sleep_unless(const std::atomic<bool>& flag, std::chrono::milliseconds d);
  bool sleep_unless_stopped(std::chrono::milliseconds d) { return sleep_unless(stopping_, d); }
  // An executor's loop has ended (its slot is no longer served).
  void executor_ended();
  // Logs a failure of a loop of the worker: Redis' through the loss log.
  void loop_failed(const std::exception& e);

  TaskApp& app_;
  std::shared_ptr<RedisBroker> broker_;
  WorkerOptions options_;
  std::string name_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> maintenance_stopping_{false};  // once the running jobs have finished
  std::atomic<std::size_t> jobs_done_{0};
  std::atomic<int> idle_executors_{0};

  std::mutex mutex_;  // guards in_flight_, claimed_, running_, executors_ and live_executors_
  std::condition_variable stop_cv_;
  int live_executors_ = 0;  // slots served by an executor loop
  std::condition_variable executors_ended_;
  std::set<std::string> in_flight_;
  std::deque<Delivery> claimed_;  // taken over from dead workers, not started yet
  std::map<std::string, std::shared_ptr<RunningJob>> running_;  // by stream entry
  std::vector<std::shared_ptr<RunningJob>> overdue_;  // abandoned, failure not recorded yet
                                                      // (maintenance thread only)
  std::shared_ptr<std::atomic<int>> abandoned_ = std::make_shared<std::atomic<int>>(0);

  std::vector<std::thread> threads_;    // control and maintenance
  std::vector<std::thread> executors_;  // one per slot
  std::unique_ptr<RedisLossLog> redis_log_;
};

// Runs a worker until SIGTERM or SIGINT, then lets running jobs finish. Returns 0 after a clean
// stop, 1 when Redis cannot be reached at start (after printing one line to stderr). With runs
// abandoned at their hard limit still going, it ends the process (status 0) instead of returning.
int run_worker_until_signal(TaskApp& app, WorkerOptions options);

}  // namespace vaxo_tasks
