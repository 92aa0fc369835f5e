#include "vaxo_web/worker_pool.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace vaxo_web {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_limit, std::size_t group_limit)
    : queue_limit_(queue_limit) {
  if (threads == 0) threads = 1;
  group_limit_ = group_limit ? group_limit : std::max<std::size_t>(1, threads / 2);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::try_submit(Task task, std::string_view group) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || (queue_limit_ && ready_.size() + group_waiting_ >= queue_limit_)) return false;
    Group* g = nullptr;
    if (!group.empty()) {
      auto it = groups_.find(group);
      if (it == groups_.end()) it = groups_.emplace(std::string(group), Group{}).first;
      g = &it->second;
      if (g->admitted >= group_limit_) {
        g->waiting.push_back(std::move(task));
        ++group_waiting_;
        return true;  // a worker finishing one of the group's tasks takes it
      }
      ++g->admitted;
    }
    ready_.push_back(Item{std::move(task), g});
    wake = idle_ > 0;
  }
  if (wake) cv_.notify_one();
  return true;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mutex_);
  return ready_.size() + group_waiting_;
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  std::lock_guard lock(mutex_);
  threads_.clear();
}

void WorkerPool::loop() {
  Group* finished = nullptr;  // the group of the task this worker ran last
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      if (finished) {
        // The group's next waiting task takes the place that has come free.
        if (!finished->waiting.empty()) {
          ready_.push_back(Item{std::move(finished->waiting.front()), finished});
          finished->waiting.pop_front();
          --group_waiting_;
        } else {
          --finished->admitted;
        }
        finished = nullptr;
      }
      if (ready_.empty() && !stopping_) {
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
        --idle_;
      }
      if (ready_.empty()) return;  // stopping and drained
      item = std::move(ready_.front());
      ready_.pop_front();
    }
    try {
      item.task();
    } catch (const std::exception& e) {
      spdlog::error("worker task failed: {}", e.what());
    } catch (...) {
      spdlog::error("worker task failed with an unknown exception");
    }
    item.task = Task();  // what it holds goes before the next task starts
    finished = item.group;
  }
}

}  // namespace vaxo_web
