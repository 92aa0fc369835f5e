#pragma once
// Snapshot<T>: a value that many threads read and that is replaced now and then (a route table,
// a tool list, settings). Readers copy the current std::shared_ptr under a reader-writer lock,
// which costs them one atomic step and never spins; a writer's replacement waits for the readers
// copying at that moment. std::atomic<std::shared_ptr> is not used for this: libstdc++ guards it
// with a lock bit that readers spin on, and a reader preempted while it holds the bit (as a
// virtual machine's CPU may be) makes every other reader spin for the rest of its time slice.
//
//   vaxo_core::Snapshot<const Table> table{std::make_shared<const Table>()};
//   std::shared_ptr<const Table> now = table.load();   // any thread
//   table.store(std::move(next));                      // the old value is freed outside the lock
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vaxo_core {

template <class T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<T> load() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    {
      std::unique_lock lock(mutex_);
      value_.swap(value);
    }
    // `value` now holds the replaced one, released here.
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace vaxo_core
