#pragma once
// The callback sender: a few threads that make the callback deliveries request paths hand them,
// so that no request waits for a receiver.
//
//   CallbackSender& sender = callback_sender();       // the process's, made on first use
//   sender.submit(caller, url, payload, options);     // queued; false when refused (logged)
//   ...
//   stop_callback_sender(grace);                       // at shutdown: delivers, drops, joins
//
// Each caller (the client a request authenticated as, see CallbackCallerScope) has a share of
// its own: at most `caller_threads` of its deliveries run at once and at most `caller_queue`
// wait; threads are taken by the callers with waiting deliveries in turn. So receivers that never
// answer hold only their own caller's deliveries back. Threads start when work arrives and end
// when none is left, so an idle sender runs no thread.
//
// Stopping: `stop` refuses new work, lets the deliveries held finish until the grace period ends,
// then drops those still waiting, cuts those under way short (their POST and their wait between
// attempts end at once) and joins every thread; it logs how many deliveries were dropped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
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
  std::size_t caller_threads = 4;    // of them, for one caller
  std::size_t caller_queue = 100;    // deliveries of one caller waiting
  std::size_t queue = MAX_PENDING_CALLBACKS;  // deliveries waiting, all callers together

  // VAXO_CALLBACK_THREADS, VAXO_CALLBACK_CLIENT_THREADS and VAXO_CALLBACK_CLIENT_QUEUE (whole
  // numbers from 1; a value out of range is logged and the default kept). A caller's thread
  // share never exceeds the threads in all.
  static CallbackSenderOptions from_config(const vaxo_core::ConfigService& config);
};

class CallbackSender {
 public:
  explicit CallbackSender(CallbackSenderOptions options = {});
  // Stops with no grace period: what is held is dropped, and the threads are joined.
  ~CallbackSender();
  CallbackSender(const CallbackSender&) = delete;
  CallbackSender& operator=(const CallbackSender&) = delete;

  // Queues the delivery of `payload` to `url` for `caller`, made with send_callback and
  // `options`. False, with an error line, when the caller's share or the whole queue is full or
  // the sender is stopping.
  bool submit(const std::string& caller, std::string url, std::shared_ptr<const Json> payload,
              CallbackOptions options);
  // The same with the POST body already written (send_callback_body).
  bool submit_body(const std::string& caller, std::string url, std::shared_ptr<const std::string> body,
                   CallbackOptions options);
  // Waits until nothing is queued or under way and every thread has ended (joined), at most
  // `timeout`; true when that came.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Stops as described above; returns the number of deliveries dropped (waiting or cut short).
  // Later calls return 0 at once.
  std::size_t stop(std::chrono::milliseconds grace);

  // Threads running now (for tests and the test harness).
  std::size_t threads() const;
  const CallbackSenderOptions& options() const { return options_; }

 private:
  struct Delivery {
    std::string url;
    std::shared_ptr<const Json> payload;
    std::shared_ptr<const std::string> body;  // instead of `payload`
    CallbackOptions options;
  };
  bool queue(const std::string& caller, Delivery delivery);
  struct Share {
    std::deque<Delivery> waiting;
    std::size_t running = 0;
    bool in_turn = false;  // listed in turn_
  };

  void run();
  // The next delivery to make, its caller's share counted as running; false when none may start.
  bool take(std::unique_lock<std::mutex>& lock, std::string& caller, Delivery& delivery);
  void finish(const std::string& caller);
  void start_threads(std::unique_lock<std::mutex>& lock);
  void join_ended(std::unique_lock<std::mutex>& lock);
  bool idle() const { return waiting_ == 0 && running_ == 0 && live_ == 0; }

  CallbackSenderOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a delivery or a thread ended, or stopping began
  std::unordered_map<std::string, Share> shares_;
  std::deque<std::string> turn_;     // callers with waiting deliveries and room to run one
  std::size_t waiting_ = 0;          // deliveries queued, all callers
  std::size_t running_ = 0;          // deliveries under way
  std::size_t live_ = 0;             // threads not yet ended
  std::list<std::thread> threads_;   // running threads
  std::vector<std::thread> ended_;   // threads that ended, not joined yet
  bool stopping_ = false;            // no new work
  std::atomic<bool> aborting_{false};  // deliveries under way end at once
  std::size_t cut_ = 0;              // deliveries under way when aborting began
};

// The process's sender, made on first use with the options of the process's settings. It is
// stopped (with no grace) and joined when the process's static objects are destroyed, if
// nothing stopped it before.
CallbackSender& callback_sender();
// Stops the process's sender (see CallbackSender::stop); 0 when it was never made.
std::size_t stop_callback_sender(std::chrono::milliseconds grace);

}  // namespace vaxo_server_plugins::common
