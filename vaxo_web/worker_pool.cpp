#include "vaxo_web/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "vaxo_core/time_limit.h"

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

bool WorkerPool::try_submit(Task task, std::string_view group, std::uint64_t client, std::uint64_t user) {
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
      c.key = client;
      User& u = c.users[user];
      u.key = user;
      if (c.waiting++ == 0) g.turn.push_back(&c);
      if (u.waiting.empty()) c.turn.push_back(&u);
      u.waiting.push_back(std::move(task));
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

namespace {

// In a turn of clients or users with waiting tasks, the one running the fewest tasks (fewer
// than `limit`), among equals the one served longest ago, then the first to arrive.
template <class Turn>
typename Turn::iterator next_in_turn(Turn& turn, std::size_t limit) {
  auto best = turn.end();
  for (auto it = turn.begin(); it != turn.end(); ++it) {
    const auto& s = **it;
    if (s.running >= limit) continue;
    if (best == turn.end() || s.running < (*best)->running ||
        (s.running == (*best)->running && s.served < (*best)->served))
      best = it;
  }
  return best;
}

}  // namespace

bool WorkerPool::take_grouped(Group& g, Item& item) {
  if (g.running >= group_limit_) return false;
  // Fair queueing: the client running the fewest, then within it the user running the fewest.
  auto ci = next_in_turn(g.turn, client_limit_);
  if (ci == g.turn.end()) return false;
  Client& c = **ci;
  g.turn.erase(ci);
  auto ui = next_in_turn(c.turn, std::numeric_limits<std::size_t>::max());
  User& u = **ui;
  c.turn.erase(ui);
  item.task = std::move(u.waiting.front());
  u.waiting.pop_front();
  if (!u.waiting.empty()) c.turn.push_back(&u);
  if (--c.waiting != 0) g.turn.push_back(&c);
  ++u.running;
  ++c.running;
  ++g.running;
  u.served = c.served = ++takes_;
  item.group = &g;
  item.client = c.key;
  item.user = u.key;
  return true;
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
    for (const Client* c : g->turn)
      if (c->running < client_limit_) return true;
  }
  return false;
}

void WorkerPool::release(const Item& item) {
  Group* g = item.group;
  if (!g) return;
  --grouped_running_;
  --g->running;
  auto it = g->clients.find(item.client);
  if (it == g->clients.end()) return;
  Client& c = it->second;
  --c.running;
  if (auto u = c.users.find(item.user); u != c.users.end() && --u->second.running == 0 && u->second.waiting.empty())
    c.users.erase(u);
  if (c.running == 0 && c.waiting == 0) g->clients.erase(it);
}

void WorkerPool::loop() {
  // What runs here serves requests: its calls to the host's parts end by the server's stop.
  const vaxo_core::ScopedRequestThread serving;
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
