#pragma once
// A fixed set of threads running tasks from a bounded queue. Route handlers run here so that a
// blocking handler never stalls the I/O threads; the threads are marked as serving requests
// (vaxo_core::ScopedRequestThread), so that their calls to the host's parts end by a stop.
#include <atomic>
#include <cstddef>
#include <cstdint>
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
// once, and within a group at most `client_limit` run the tasks of one client (a key the
// caller chooses, such as a hash of the API key). A group's further tasks wait in queues per
// client and, within a client, per user (another key of the caller's). A worker free for the
// group takes the next task of the waiting client that runs the fewest of the group's tasks
// (among equals, the one served longest ago), and within that client of the user that runs
// the fewest: fair queueing, so a client's share shrinks as more clients wait (with n clients
// waiting each comes to about 1/n of the group's share, never more than `client_limit`), and a
// client with one task waiting gets the group's next free worker, however many tasks others
// have queued. Tasks without a group are not limited, and `reserved` workers never run
// grouped tasks: ungrouped (host) work never waits behind groups' work.
//
// An idle worker sleeps on a semaphore of its own, and a new task wakes the worker that went
// idle last: exactly one wake-up per task that can run, and the worker woken is the one whose
// caches (and allocator's thread cache) are warmest.
class WorkerPool {
 public:
  // `threads` workers; at most `queue_limit` tasks waiting, in all queues together (0:
  // unbounded); at most `group_limit` workers on one group (0: half the workers, at least 1);
  // at most `client_limit` on one client of a group (0: half the group's, at least 1); at
  // least `reserved` workers kept for ungrouped tasks (0: an eighth of the workers, at least
  // 1 when there are two or more; never all of them).
  WorkerPool(std::size_t threads, std::size_t queue_limit, std::size_t group_limit = 0, std::size_t client_limit = 0,
             std::size_t reserved = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` in `group` ("" none) for `user` of `client`; false when the queues are full
  // or the pool is stopping. Group names should come from a small fixed set (one state is kept
  // per name); a client's and a user's state go when they have no task left.
  bool try_submit(Task task, std::string_view group = {}, std::uint64_t client = 0, std::uint64_t user = 0);
  // Runs what is queued, then ends the threads. Idempotent.
  void stop();

  std::size_t threads() const noexcept { return threads_.size(); }
  std::size_t group_limit() const noexcept { return group_limit_; }
  std::size_t client_limit() const noexcept { return client_limit_; }
  std::size_t reserved() const noexcept { return reserved_; }
  std::size_t queued() const;

 private:
  // A client's or a user's place in the fair queueing: tasks running, and when it last had
  // one taken (a number of the pool's takes; 0: not since its state was made).
  struct Share {
    std::uint64_t key = 0;
    std::size_t running = 0;
    std::uint64_t served = 0;
  };
  struct User : Share {
    std::deque<Task> waiting;
  };
  struct Client : Share {
    std::size_t waiting = 0;                        // tasks of all its users
    std::unordered_map<std::uint64_t, User> users;  // those with a task running or waiting
    std::deque<User*> turn;                         // users with waiting tasks, in arrival order
  };
  struct Group {
    std::size_t running = 0;
    std::unordered_map<std::uint64_t, Client> clients;  // those with a task running or waiting
    std::deque<Client*> turn;                           // clients with waiting tasks, in arrival order
  };
  struct Item {
    Task task;
    Group* group = nullptr;
    std::uint64_t client = 0;
    std::uint64_t user = 0;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // An idle worker's place on the idle stack: a futex word that its waker sets (no spinning
  // or yielding before it sleeps, unlike a standard semaphore).
  struct Sleeper {
    std::atomic<int> woken{0};
    void wait();
    void wake();
  };

  void loop();
  // Under mutex_: the worker that went idle last, taken off the idle stack (null when none).
  Sleeper* pop_idle();
  // A task that may run now (queue order, limits), taken off its queue; false when none.
  bool take(Item& item);
  bool take_grouped(Group& group, Item& item);
  // Whether a waiting task could be taken now (what take() would find), changing nothing.
  bool runnable_waiting() const;
  void release(const Item& item);

  mutable std::mutex mutex_;
  std::deque<Task> host_;  // ungrouped tasks
  std::unordered_map<std::string, Group, NameHash, std::equal_to<>> groups_;  // never erased
  std::vector<Group*> group_order_;  // groups in creation order, taken in turn
  std::size_t next_group_ = 0;
  std::size_t waiting_ = 0;          // tasks in all queues
  std::size_t grouped_running_ = 0;  // workers running grouped tasks
  std::uint64_t takes_ = 0;          // grouped tasks taken so far (Share::served)
  std::vector<Sleeper*> idle_;       // workers waiting for a task, the last to go idle last
  std::size_t waking_ = 0;           // workers woken (off idle_) that have not taken the lock yet
  std::size_t queue_limit_;
  std::size_t group_limit_;
  std::size_t client_limit_;
  std::size_t reserved_;
  std::size_t grouped_limit_;  // workers that may run grouped tasks at once
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vaxo_web
