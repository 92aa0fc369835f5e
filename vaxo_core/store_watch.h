#pragma once
// The store's own bound on its PostgreSQL calls (internal to vaxo_core; Database's leases are its
// one user). libpq waits for a server's answer in poll() without a time limit, and a server
// stopped whole (SIGSTOP) enforces none of its own time-outs while its kernel still acknowledges
// what is sent, so no socket option ends such a call. One thread per store watches the leases:
// a lease still out past its bound (and, on a thread that serves requests, past the server's
// announced stop, time_limit.h) has its connection's socket shut (shutdown, never closed, so the
// descriptor cannot be another one meanwhile), which fails the call under way, or the next one,
// as a lost connection; the session connects again on its next lease.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace vaxo_core {

class StoreWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // What ended a lease's connection.
  enum class Cut { none, bound, stop };

  // Watches the leases of `sessions` sessions, each for at most `bound`.
  StoreWatch(std::size_t sessions, std::chrono::milliseconds bound);
  ~StoreWatch();  // ends and joins its thread
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // A lease of the session at `position` begins; `socket` is its connection's (-1: none).
  void begin(std::size_t position, int socket);
  // The session's connection changed: its socket from now on (-1 before the old one is closed).
  void socket(std::size_t position, int socket);
  // What ended the lease's connection so far (Cut::none while it holds).
  Cut cut(std::size_t position);
  // The lease ends.
  void end(std::size_t position);
  std::chrono::milliseconds bound() const { return bound_; }
  // How many leases were cut so far.
  std::size_t cuts();

 private:
  struct Watched {
    bool out = false;      // a lease holds the session
    bool request = false;  // taken by a thread that serves requests: the stop bounds it too
    Clock::time_point deadline{};
    int socket = -1;
    Cut cut = Cut::none;
  };
  void run();

  const std::chrono::milliseconds bound_;
  const std::chrono::milliseconds tick_;  // the longest sleep: how soon a new lease or a stop is seen
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Watched> watched_;
  std::size_t cuts_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is there
};

}  // namespace vaxo_core
