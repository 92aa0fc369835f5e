#include "vaxo_core/store_watch.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "vaxo_core/time_limit.h"

namespace vaxo_core {

namespace {

// A lease begun while the thread sleeps is seen within a quarter of the bound (at most 500 ms),
// long before its bound ends; a stop announced meanwhile within as long.
std::chrono::milliseconds tick_of(std::chrono::milliseconds bound) {
  return std::clamp(bound / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
}

}  // namespace

StoreWatch::StoreWatch(std::size_t sessions, std::chrono::milliseconds bound)
    : bound_(bound), tick_(tick_of(bound)), watched_(sessions), thread_([this] { run(); }) {}

StoreWatch::~StoreWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StoreWatch::begin(std::size_t position, int socket) {
  std::lock_guard lock(mutex_);
  watched_[position] = Watched{true, serves_requests(), Clock::now() + bound_, socket, Cut::none};
}

void StoreWatch::socket(std::size_t position, int socket) {
  std::lock_guard lock(mutex_);
  Watched& w = watched_[position];
  w.socket = socket;
  // Past its time already (cut while it connected): the new connection fails at once too.
  if (socket >= 0 && w.cut != Cut::none) ::shutdown(socket, SHUT_RDWR);
}

StoreWatch::Cut StoreWatch::cut(std::size_t position) {
  std::lock_guard lock(mutex_);
  return watched_[position].cut;
}

std::size_t StoreWatch::cuts() {
  std::lock_guard lock(mutex_);
  return cuts_;
}

void StoreWatch::end(std::size_t position) {
  std::lock_guard lock(mutex_);
  watched_[position] = Watched{};
}

void StoreWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    const std::optional<Clock::time_point> stop = requests_stop();
    Clock::time_point next = now + tick_;
    for (Watched& w : watched_) {
      if (!w.out || w.cut != Cut::none) continue;
      const bool by_stop = w.request && stop && *stop < w.deadline;
      const Clock::time_point due = by_stop ? *stop : w.deadline;
      if (due > now) {
        next = std::min(next, due);
        continue;
      }
      w.cut = by_stop ? Cut::stop : Cut::bound;
      ++cuts_;
      if (w.socket >= 0) ::shutdown(w.socket, SHUT_RDWR);
    }
    wake_.wait_until(lock, next, [this] { return stopping_; });
  }
}

}  // namespace vaxo_core
