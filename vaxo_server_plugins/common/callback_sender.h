#pragma once
// The callback sender: a few threads that make the callback deliveries request paths hand them,
// so that no request waits for a receiver.
//
//   CallbackSender& sender = callback_sender();              // the process's, made on first use
//   CallbackReservation room(sender, caller, user, 3);       // before the request's work: 429
//   sender.submit(caller, user, url, payload, options);      // queued; takes the room above
//   ...
//   stop_callback_sender(grace);                             // at shutdown: delivers, drops, joins
//
// Shares. Deliveries belong to a caller (the client a request authenticated as) and, within it,
// to a user (see CallbackCallerScope). A free thread goes to the client with the fewest deliveries
// under way (then the one served least recently, a client new to the sender first), and within
// it to the user with the fewest under way the same way; a client runs at most `caller_threads`
// at once, and fewer as more clients wait: the threads divided by the clients with deliveries
// waiting or under way (at least one each), and its users likewise divide the client's share. A
// thread is held only for one attempt: between attempts the delivery waits without one. So
// receivers that never answer hold back only their own client's, and user's, deliveries, and a
// client with one delivery waiting gets the next free thread.
//
// Room. A request takes room for the deliveries it will hand over before its work runs
// (CallbackReservation); deliveries held (waiting, between attempts, under way or reserved)
// count against it: at most `queue` in all, at most `caller_queue` of one client, fewer as more
// clients hold some (`queue` divided by them plus one), and of one user at most the client's
// room divided by its other users holding some plus two (so a user alone takes half, and the
// next user always finds room); never fewer than MAX_CALLBACK_URLS while nothing else is held. A
// request past its room is refused (CallbackQueueFullError, 429) and takes nothing; a delivery
// handed over is never dropped for want of room (those handed over without a reservation, such
// as stored lists delivered for other callers, are taken past it).
//
// Threads start when work arrives and end when none is left, so an idle sender runs no thread.
//
// Stopping: `stop` refuses new work, lets the deliveries held finish until the grace period ends,
// then drops those still waiting, cuts those under way short (their POST ends at once) and joins
// every thread; it logs how many deliveries were dropped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vaxo_server_plugins/common/callback.h"

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_server_plugins::common {

// Settings that shape the sender (read once, when the process's sender is made).
inline constexpr std::string_view CALLBACK_THREADS_SETTING = "VAXO_CALLBACK_THREADS";
inline constexpr std::string_view CALLBACK_CLIENT_THREADS_SETTING = "VAXO_CALLBACK_CLIENT_THREADS";
inline constexpr std::string_view CALLBACK_CLIENT_QUEUE_SETTING = "VAXO_CALLBACK_CLIENT_QUEUE";

struct CallbackSenderOptions {
  std::size_t threads = 16;          // deliveries under way at once, all callers together
  std::size_t caller_threads = 4;    // of them, for one caller at most
  std::size_t caller_queue = 100;    // deliveries one caller may hold (at least MAX_CALLBACK_URLS)
  std::size_t queue = MAX_PENDING_CALLBACKS;  // deliveries held, all callers together

  // VAXO_CALLBACK_THREADS, VAXO_CALLBACK_CLIENT_THREADS and VAXO_CALLBACK_CLIENT_QUEUE (whole
  // numbers from 1; a value out of range is logged and the default kept). A caller's thread
  // share never exceeds the threads in all.
  static CallbackSenderOptions from_config(const vaxo_core::ConfigService& config);
};

class CallbackSender;

// Room taken in a sender for `count` deliveries of one caller and user, before the work that
// hands them over runs. While it lives it is its thread's: what the thread hands over for the
// same caller and user takes this room (the latest of the thread's reservations first). The
// room left goes back when it ends, which must be on the thread that made it.
class CallbackReservation {
 public:
  // Throws CallbackQueueFullError, taking nothing, when the caller or user has no room for
  // `count` more (see above); takes nothing, and refuses nothing, once the sender is stopping.
  CallbackReservation(CallbackSender& sender, std::string caller, std::string user, std::size_t count);
  ~CallbackReservation();
  CallbackReservation(const CallbackReservation&) = delete;
  CallbackReservation& operator=(const CallbackReservation&) = delete;

  // The room not yet taken by a delivery.
  std::size_t left() const;

 private:
  friend class CallbackSender;
  CallbackSender& sender_;
  std::string caller_;
  std::string user_;
  std::size_t left_ = 0;  // guarded by the sender's mutex
  CallbackReservation* previous_ = nullptr;
};

class CallbackSender {
 public:
  explicit CallbackSender(CallbackSenderOptions options = {});
  // Stops with no grace period: what is held is dropped, and the threads are joined.
  ~CallbackSender();
  CallbackSender(const CallbackSender&) = delete;
  CallbackSender& operator=(const CallbackSender&) = delete;

  // Queues the delivery of `payload` to `url` for `caller` and `user`, made as send_callback
  // makes it with `options` (its `sleep` unused: a delivery waits between attempts without a
  // thread). False, with an error line, only when the sender is stopping.
  bool submit(const std::string& caller, const std::string& user, std::string url,
              std::shared_ptr<const Json> payload, CallbackOptions options);
  // The same with the POST body already written (send_callback_body).
  bool submit_body(const std::string& caller, const std::string& user, std::string url,
                   std::shared_ptr<const std::string> body, CallbackOptions options);
  // Waits until nothing is queued, waiting between attempts or under way and every thread has
  // ended (joined), at most `timeout`; true when that came.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Stops as described above; returns the number of deliveries dropped (waiting or cut short).
  // Later calls return 0 at once.
  std::size_t stop(std::chrono::milliseconds grace);

  // Threads running now (for tests and the test harness).
  std::size_t threads() const;
  const CallbackSenderOptions& options() const { return options_; }

 private:
  friend class CallbackReservation;
  using Clock = std::chrono::steady_clock;

  struct Delivery {
    std::string url;
    std::shared_ptr<const Json> payload;
    std::shared_ptr<const std::string> body;  // instead of `payload`
    CallbackOptions options;
    std::unique_ptr<detail::CallbackAttempts> attempts;  // made at its first attempt
  };
  // What one user, or one client (all its users), holds.
  struct Counts {
    std::size_t ready = 0;     // waiting for a thread
    std::size_t running = 0;   // under way
    std::size_t resting = 0;   // waiting between attempts
    std::size_t reserved = 0;  // room taken by requests and not used yet
    std::uint64_t served = 0;  // when a delivery of it last started (0: never)
    std::uint64_t since = 0;   // when it came
    std::size_t held() const { return ready + running + resting + reserved; }
    bool wants_threads() const { return ready + running + resting > 0; }
  };
  struct UserShare : Counts {
    std::deque<Delivery> ready_deliveries;  // a delivery due for its next attempt goes first
  };
  struct ClientShare : Counts {
    std::unordered_map<std::string, UserShare> users;
  };
  struct Resting {
    std::string caller;
    std::string user;
    Delivery delivery;
  };

  bool queue(const std::string& caller, const std::string& user, Delivery delivery);
  void reserve(CallbackReservation& reservation, std::size_t count);
  void release(CallbackReservation& reservation);

  void run();
  // The next delivery to make, counted as running; false when none may start now.
  bool take(std::string& caller, std::string& user, Delivery& delivery);
  // A delivery's attempt ended: it rests until `wait` has passed, or (none) it is over.
  void finish(const std::string& caller, const std::string& user, Delivery delivery,
              std::optional<std::chrono::duration<double>> wait);
  void wake_rested();
  std::size_t client_share() const;
  std::size_t startable() const;
  void forget_if_empty(const std::string& caller, const std::string& user);
  void start_threads(std::unique_lock<std::mutex>& lock);
  void join_ended(std::unique_lock<std::mutex>& lock);
  bool holds_deliveries() const { return totals_.ready + totals_.running + totals_.resting > 0; }
  bool idle() const { return !holds_deliveries() && live_ == 0; }

  CallbackSenderOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a delivery came, rested or ended, a thread ended, or stopping began
  std::unordered_map<std::string, ClientShare> clients_;
  std::multimap<Clock::time_point, Resting> resting_;  // by the time of the next attempt
  Counts totals_;                    // all clients together
  std::uint64_t clock_ = 0;          // orders arrivals and starts
  std::size_t live_ = 0;             // threads not yet ended
  bool timer_ = false;               // a thread waits for the next resting delivery's time
  std::list<std::thread> threads_;   // running threads
  std::vector<std::thread> ended_;   // threads that ended, not joined yet
  bool stopping_ = false;            // no new work
  std::atomic<bool> aborting_{false};  // deliveries under way end at once
};

// The process's sender, made on first use with the options of the process's settings. It is
// stopped (with no grace) and joined when the process's static objects are destroyed, if
// nothing stopped it before.
CallbackSender& callback_sender();
// Stops the process's sender (see CallbackSender::stop); 0 when it was never made.
std::size_t stop_callback_sender(std::chrono::milliseconds grace);

}  // namespace vaxo_server_plugins::common
