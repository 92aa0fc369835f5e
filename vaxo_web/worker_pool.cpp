#include "vaxo_web/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace vaxo_web {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_limit, std::size_t group_limit, std::size_t client_limit,
                       std::size_t reserved)
    : queue_limit_(queue_limit) {
  if (threads == 0) threads = 1;
  group_limit_ = group_limit ? group_limit : std::max<std::size_t>(1, threads / 2);
  client_limit_ = client_limit ? client_limit : std::max<std::size_t>(1, group_limit_ / 2);
  if (!reserved) reserved = threads >= 2 ? std::max<std::size_t>(1, threads / 8) : 0;
  reserved_ = std::min(reserved, threads - 1);
  grouped_limit_ = threads - reserved_;
  threads_.reserve(threads);
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::Sleeper::wait() {
  while (woken.exchange(0, std::memory_order_acquire) == 0)
    ::syscall(SYS_futex, reinterpret_cast<int*>(&woken), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void WorkerPool::Sleeper::wake() {
  woken.store(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<int*>(&woken), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

WorkerPool::Sleeper* WorkerPool::pop_idle() {
  if (idle_.empty()) return nullptr;
  Sleeper* s = idle_.back();
  idle_.pop_back();
  ++waking_;
  return s;
}

bool WorkerPool::try_submit(Task task, std::string_view group, std::uint64_t client) {
  Sleeper* wake_up = nullptr;
  {
    bool wake;
    std::lock_guard lock(mutex_);
    if (stopping_ || (queue_limit_ && waiting_ >= queue_limit_)) return false;
    if (group.empty()) {
      host_.push_back(std::move(task));
      wake = true;
    } else {
      auto it = groups_.find(group);
      if (it == groups_.end()) {
        it = groups_.emplace(std::string(group), Group{}).first;
        group_order_.push_back(&it->second);
      }
      Group& g = it->second;
      Client& c = g.clients[client];
      if (c.waiting.empty()) g.turn.push_back(client);
      c.waiting.push_back(std::move(task));
      // Whether an idle worker could take it now; otherwise a worker finishing a task of the
      // group (or of another group) comes for it.
      wake = grouped_running_ < grouped_limit_ && g.running < group_limit_ && c.running < client_limit_;
    }
    ++waiting_;
    // A worker already woken for an earlier task takes this one if that one is gone.
    if (wake && waiting_ > waking_) wake_up = pop_idle();
  }
  if (wake_up) wake_up->wake();
  return true;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void WorkerPool::stop() {
  std::vector<Sleeper*> sleeping;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    waking_ += idle_.size();
    sleeping.swap(idle_);
  }
  for (Sleeper* s : sleeping) s->wake();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  std::lock_guard lock(mutex_);
  threads_.clear();
}

bool WorkerPool::take_grouped(Group& g, Item& item) {
  if (g.running >= group_limit_) return false;
  // Each client with waiting tasks in turn; one at its own limit keeps its place in the turn.
  for (std::size_t n = g.turn.size(); n > 0; --n) {
    std::uint64_t key = g.turn.front();
    g.turn.pop_front();
    Client& c = g.clients[key];
    if (c.running >= client_limit_) {
      g.turn.push_back(key);
      continue;
    }
    item.task = std::move(c.waiting.front());
    c.waiting.pop_front();
    if (!c.waiting.empty()) g.turn.push_back(key);
    ++c.running;
    ++g.running;
    item.group = &g;
    item.client = key;
    return true;
  }
  return false;
}

bool WorkerPool::take(Item& item) {
  if (!host_.empty()) {
    item.task = std::move(host_.front());
    host_.pop_front();
    item.group = nullptr;
    --waiting_;
    return true;
  }
  if (grouped_running_ >= grouped_limit_) return false;
  for (std::size_t n = 0; n < group_order_.size(); ++n) {
    Group& g = *group_order_[next_group_ % group_order_.size()];
    next_group_ = (next_group_ + 1) % group_order_.size();
    if (take_grouped(g, item)) {
      ++grouped_running_;
      --waiting_;
      return true;
    }
  }
  return false;
}

bool WorkerPool::runnable_waiting() const {
  if (!host_.empty()) return true;
  if (grouped_running_ >= grouped_limit_) return false;
  for (const Group* g : group_order_) {
    if (g->running >= group_limit_) continue;
    for (std::uint64_t key : g->turn) {
      auto it = g->clients.find(key);
      if (it != g->clients.end() && it->second.running < client_limit_) return true;
    }
  }
  return false;
}

void WorkerPool::release(const Item& item) {
  Group* g = item.group;
  if (!g) return;
  --grouped_running_;
  --g->running;
  auto it = g->clients.find(item.client);
  if (it != g->clients.end() && --it->second.running == 0 && it->second.waiting.empty()) g->clients.erase(it);
}

void WorkerPool::loop() {
  Sleeper me;
  Item finished;  // the task this worker ran last (its group and client)
  bool has_finished = false;
  for (;;) {
    Item item;
    Sleeper* another = nullptr;
    std::vector<Sleeper*> sleeping;
    {
      std::unique_lock lock(mutex_);
      if (has_finished) {
        release(finished);
        has_finished = false;
      }
      while (!take(item)) {
        if (stopping_ && waiting_ == 0) return;  // stopping and drained
        // Whoever wakes this worker takes it off the idle stack first.
        idle_.push_back(&me);
        lock.unlock();
        me.wait();
        lock.lock();
        --waking_;
      }
      // Others may be able to run too (a place freed here, several tasks queued at once); when
      // stopping, those asleep while tasks still waited end once the last one is taken.
      // (Workers already woken and on their way count against the tasks they will take.)
      if (stopping_ && waiting_ == 0) {
        waking_ += idle_.size();
        sleeping.swap(idle_);
      } else if (waiting_ > waking_ && runnable_waiting()) {
        another = pop_idle();
      }
    }
    for (Sleeper* s : sleeping) s->wake();
    if (another) another->wake();
    try {
      item.task();
    } catch (const std::exception& e) {
      spdlog::error("worker task failed: {}", e.what());
    } catch (...) {
      spdlog::error("worker task failed with an unknown exception");
    }
    item.task = Task();  // what it holds goes before the next task starts
    finished = std::move(item);
    has_finished = true;
  }
}

}  // namespace vaxo_web
