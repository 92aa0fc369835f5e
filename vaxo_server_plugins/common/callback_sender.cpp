#include "vaxo_server_plugins/common/callback_sender.h"

#include <algorithm>

#include "vaxo_core/config_service.h"
#include "vaxo_core/logging.h"

namespace vaxo_server_plugins::common {
namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() { return detail::callback_logger(); }

std::size_t read_count(const vaxo_core::ConfigService& config, std::string_view name, std::size_t fallback) {
  const std::string key(name);
  try {
    const long long value = config.get_int(key, static_cast<long long>(fallback));
    if (value >= 1 && value <= 100'000) return static_cast<std::size_t>(value);
  } catch (const std::exception&) {
  }
  logger()->error("Setting {} must be a whole number from 1 to 100000; {} is used", key, fallback);
  return fallback;
}

std::atomic<CallbackSender*> g_process_sender{nullptr};

}  // namespace

CallbackSenderOptions CallbackSenderOptions::from_config(const vaxo_core::ConfigService& config) {
  CallbackSenderOptions options;
  options.threads = read_count(config, CALLBACK_THREADS_SETTING, options.threads);
  options.caller_threads = std::min(options.threads, read_count(config, CALLBACK_CLIENT_THREADS_SETTING,
                                                                options.caller_threads));
  options.caller_queue = read_count(config, CALLBACK_CLIENT_QUEUE_SETTING, options.caller_queue);
  return options;
}

CallbackSender::CallbackSender(CallbackSenderOptions options) : options_(options) {
  options_.threads = std::max<std::size_t>(1, options_.threads);
  options_.caller_threads = std::clamp<std::size_t>(options_.caller_threads, 1, options_.threads);
  options_.caller_queue = std::max<std::size_t>(1, options_.caller_queue);
  // What the threads use is made before this object, so that it is destroyed after it.
  logger();
  detail::process_callback_settings();
}

CallbackSender::~CallbackSender() { stop(std::chrono::milliseconds(0)); }

bool CallbackSender::submit(const std::string& caller, std::string url, std::shared_ptr<const Json> payload,
                            CallbackOptions options) {
  return queue(caller, Delivery{std::move(url), std::move(payload), nullptr, std::move(options)});
}

bool CallbackSender::submit_body(const std::string& caller, std::string url, std::shared_ptr<const std::string> body,
                                 CallbackOptions options) {
  return queue(caller, Delivery{std::move(url), nullptr, std::move(body), std::move(options)});
}

bool CallbackSender::queue(const std::string& caller, Delivery delivery) {
  const std::string& url = delivery.url;
  CallbackOptions& options = delivery.options;
  std::unique_lock lock(mutex_);
  const char* refusal = nullptr;
  auto share = shares_.find(caller);
  if (stopping_) {
    refusal = "the callback sender is stopping";
  } else if (waiting_ >= options_.queue) {
    refusal = "the callback sender's queue is full";
  } else if (share != shares_.end() && share->second.waiting.size() >= options_.caller_queue) {
    refusal = "this client's callback queue is full";
  }
  if (refusal != nullptr) {
    lock.unlock();
    logger()->error("Callback to {} dropped: {}", redact_callback_url(url), refusal);
    return false;
  }
  if (share == shares_.end()) share = shares_.emplace(caller, Share{}).first;
  options.cancelled = &aborting_;
  if (!options.sleep) {
    // The wait between attempts ends when the sender is stopped short.
    options.sleep = [this](std::chrono::duration<double> wait) {
      std::unique_lock wait_lock(mutex_);
      changed_.wait_for(wait_lock, wait, [this] { return aborting_.load(); });
    };
  }
  share->second.waiting.push_back(std::move(delivery));
  ++waiting_;
  if (!share->second.in_turn && share->second.running < options_.caller_threads) {
    share->second.in_turn = true;
    turn_.push_back(caller);
  }
  start_threads(lock);
  return true;
}

void CallbackSender::start_threads(std::unique_lock<std::mutex>& lock) {
  join_ended(lock);
  // Threads not making a delivery look for one; start more while callers wait for a thread.
  while (live_ < options_.threads && live_ - running_ < turn_.size()) {
    ++live_;
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      --live_;
      logger()->error("The callback sender cannot start a thread: {}", e.what());
      break;
    }
  }
}

bool CallbackSender::take(std::unique_lock<std::mutex>&, std::string& caller, Delivery& delivery) {
  while (!turn_.empty()) {
    caller = std::move(turn_.front());
    turn_.pop_front();
    auto it = shares_.find(caller);
    if (it == shares_.end()) continue;
    Share& share = it->second;
    share.in_turn = false;
    if (share.waiting.empty() || share.running >= options_.caller_threads) continue;
    delivery = std::move(share.waiting.front());
    share.waiting.pop_front();
    --waiting_;
    ++share.running;
    ++running_;
    if (!share.waiting.empty() && share.running < options_.caller_threads) {
      share.in_turn = true;
      turn_.push_back(caller);  // the caller's next delivery waits for its turn again
    }
    return true;
  }
  return false;
}

void CallbackSender::finish(const std::string& caller) {
  --running_;
  auto it = shares_.find(caller);
  if (it == shares_.end()) return;
  Share& share = it->second;
  --share.running;
  if (share.waiting.empty() && share.running == 0) {
    if (!share.in_turn) shares_.erase(it);
  } else if (!share.in_turn && !share.waiting.empty()) {
    share.in_turn = true;
    turn_.push_back(caller);
  }
  changed_.notify_all();
}

void CallbackSender::run() {
  std::unique_lock lock(mutex_);
  std::string caller;
  Delivery delivery;
  while (take(lock, caller, delivery)) {
    lock.unlock();
    try {
      if (delivery.body) {
        send_callback_body(delivery.url, *delivery.body, delivery.options);
      } else {
        send_callback(delivery.url, *delivery.payload, delivery.options);
      }
    } catch (const std::exception& e) {
      logger()->error("Error in callback delivery to {}: {}", redact_callback_url(delivery.url), e.what());
    }
    delivery = Delivery{};  // the payload goes as soon as its last delivery is made
    lock.lock();
    finish(caller);
  }
  // No work left for this thread: it ends, and whoever comes next joins it.
  const auto self = std::this_thread::get_id();
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->get_id() == self) {
      ended_.push_back(std::move(*it));
      threads_.erase(it);
      break;
    }
  }
  --live_;
  changed_.notify_all();
}

void CallbackSender::join_ended(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::thread> ended = std::move(ended_);
  ended_.clear();
  lock.unlock();
  for (auto& thread : ended) thread.join();  // each has left run() or is about to
  lock.lock();
}

bool CallbackSender::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool done = changed_.wait_for(lock, timeout, [this] { return idle(); });
  join_ended(lock);
  return done && idle();
}

std::size_t CallbackSender::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  if (stopping_) return 0;
  stopping_ = true;
  const bool delivered = changed_.wait_for(lock, grace, [this] { return waiting_ == 0 && running_ == 0; });
  std::size_t dropped = 0;
  if (!delivered) {
    dropped = waiting_ + running_;
    cut_ = running_;
    for (auto& [caller, share] : shares_) {
      share.waiting.clear();
      share.in_turn = false;
    }
    waiting_ = 0;
    turn_.clear();
    aborting_ = true;
    changed_.notify_all();
  }
  // The deliveries under way end at their next check of `aborting_` (their POST's next progress
  // report, their wait between attempts), and then their threads.
  changed_.wait(lock, [this] { return live_ == 0; });
  join_ended(lock);
  lock.unlock();
  if (dropped > 0) {
    logger()->warn("Callback sender stopped: {} deliveries dropped ({} waiting, {} cut short)", dropped, dropped - cut_,
                   cut_);
  } else {
    logger()->info("Callback sender stopped: nothing was left to deliver");
  }
  return dropped;
}

std::size_t CallbackSender::threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

CallbackSender& callback_sender() {
  static CallbackSender sender(CallbackSenderOptions::from_config(detail::process_callback_settings()));
  g_process_sender.store(&sender);
  return sender;
}

std::size_t stop_callback_sender(std::chrono::milliseconds grace) {
  CallbackSender* sender = g_process_sender.load();
  return sender != nullptr ? sender->stop(grace) : 0;
}

}  // namespace vaxo_server_plugins::common
