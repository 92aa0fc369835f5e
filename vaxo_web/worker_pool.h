#pragma once
// A fixed set of threads running tasks from a bounded queue. Route handlers run here so that a
// blocking handler never stalls the I/O threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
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

// Tasks may belong to a named group: at most `group_limit` workers run one group's tasks at
// once; further tasks of that group wait in the group's own queue and take no worker from
// others. Tasks without a group are not limited.
class WorkerPool {
 public:
  // `threads` workers; at most `queue_limit` tasks waiting, in all queues together (0:
  // unbounded); at most `group_limit` workers on one group (0: half the workers, at least 1).
  WorkerPool(std::size_t threads, std::size_t queue_limit, std::size_t group_limit = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` in `group` ("" none); false when the queues are full or the pool is stopping.
  // Group names should come from a small fixed set (one state is kept per name).
  bool try_submit(Task task, std::string_view group = {});
  // Runs what is queued, then ends the threads. Idempotent.
  void stop();

  std::size_t threads() const noexcept { return threads_.size(); }
  std::size_t group_limit() const noexcept { return group_limit_; }
  std::size_t queued() const;

 private:
  struct Group {
    std::size_t admitted = 0;  // its tasks in ready_ or running
    std::deque<Task> waiting;
  };
  struct Item {
    Task task;
    Group* group = nullptr;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  void loop();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> ready_;
  std::unordered_map<std::string, Group, NameHash, std::equal_to<>> groups_;  // never erased
  std::size_t group_waiting_ = 0;  // tasks in the groups' own queues
  std::size_t idle_ = 0;           // workers waiting for a task
  std::size_t queue_limit_;
  std::size_t group_limit_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vaxo_web
