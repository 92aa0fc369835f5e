#pragma once
// A worker: takes jobs from the queue in Redis and runs them on `concurrency` threads, answers
// pings, moves due retries into the queue and takes over the jobs of workers that died.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vaxo_tasks/broker.h"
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
  // Waits for the threads after stop().
  void join();

  const std::string& name() const { return name_; }
  std::size_t jobs_done() const { return jobs_done_.load(); }

 private:
  void executor_loop();
  void maintenance_loop();
  void control_loop();
  void handle(RedisConnection& c, Delivery d);
  bool sleep_unless_stopped(std::chrono::milliseconds d);

  TaskApp& app_;
  std::shared_ptr<RedisBroker> broker_;
  WorkerOptions options_;
  std::string name_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> jobs_done_{0};
  std::atomic<int> idle_executors_{0};

  std::mutex mutex_;  // guards in_flight_ and claimed_
  std::condition_variable stop_cv_;
  std::set<std::string> in_flight_;
  std::deque<Delivery> claimed_;  // taken over from dead workers, not started yet

  std::vector<std::thread> threads_;
};

// Runs a worker until SIGTERM or SIGINT, then lets running jobs finish. Returns 0 after a clean
// stop, 1 when Redis cannot be reached at start (after printing one line to stderr).
int run_worker_until_signal(TaskApp& app, WorkerOptions options);

}  // namespace vaxo_tasks
