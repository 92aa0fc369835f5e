#pragma once
// A fixed set of threads running tasks from a bounded queue. Route handlers run here so that a
// blocking handler never stalls the I/O threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vaxo_web {

// A move-only callable (tasks carry requests, which are move-only).
class Task {
 public:
  Task() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Task>)
  Task(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT
  void operator()() { impl_->run(); }
  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

class WorkerPool {
 public:
  // `threads` workers; at most `queue_limit` tasks waiting (0: unbounded).
  WorkerPool(std::size_t threads, std::size_t queue_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when the queue is full or the pool is stopping.
  bool try_submit(Task task);
  // Runs what is queued, then ends the threads. Idempotent.
  void stop();

  std::size_t threads() const noexcept { return threads_.size(); }
  std::size_t queued() const;

 private:
  void loop();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::size_t queue_limit_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vaxo_web
