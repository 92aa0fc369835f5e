#include "vaxo_server_plugins/common/callback_sender.h"

#include <algorithm>
#include <tuple>

#include "vaxo_core/config_service.h"
#include "vaxo_core/logging.h"

namespace vaxo_server_plugins::common {
namespace {

std::size_t read_count(const vaxo_core::ConfigService& config, std::string_view name, std::size_t fallback) {
  const std::string key(name);
  try {
    const long long value = config.get_int(key, static_cast<long long>(fallback));
    if (value >= 1 && value <= 100'000) return static_cast<std::size_t>(value);
  } catch (const std::exception&) {
  }
  detail::callback_logger()->error("Setting {} must be a whole number from 1 to 100000; {} is used", key, fallback);
  return fallback;
}

std::atomic<CallbackSender*> g_process_sender{nullptr};

// The room of this thread that deliveries it hands over take first.
thread_local CallbackReservation* t_reservation = nullptr;

// Whether `a` goes before `b` for the next free thread: fewer under way, then served longer ago
// (never first), then come earlier.
template <class Share>
bool goes_before(const Share& a, const Share& b) {
  return std::tie(a.running, a.served, a.since) < std::tie(b.running, b.served, b.since);
}

// `total` divided among `sharers` (at least one each), at most `cap`.
std::size_t share_of(std::size_t total, std::size_t sharers, std::size_t cap) {
  return std::clamp<std::size_t>(total / std::max<std::size_t>(1, sharers), 1, cap);
}

template <class Map>
std::size_t wanting_threads(const Map& shares) {
  return static_cast<std::size_t>(
      std::count_if(shares.begin(), shares.end(), [](const auto& entry) { return entry.second.wants_threads(); }));
}

template <class Map>
std::size_t others_holding(const Map& shares, const std::string& self) {
  return static_cast<std::size_t>(std::count_if(shares.begin(), shares.end(), [&](const auto& entry) {
    return entry.first != self && entry.second.held() > 0;
  }));
}

}  // namespace

CallbackSenderOptions CallbackSenderOptions::from_config(const vaxo_core::ConfigService& config) {
  CallbackSenderOptions options;
  options.threads = read_count(config, CALLBACK_THREADS_SETTING, options.threads);
  options.caller_threads = std::min(options.threads, read_count(config, CALLBACK_CLIENT_THREADS_SETTING,
                                                                options.caller_threads));
  options.caller_queue = read_count(config, CALLBACK_CLIENT_QUEUE_SETTING, options.caller_queue);
  return options;
}

// ---- reservations ------------------------------------------------------------------------------

CallbackReservation::CallbackReservation(CallbackSender& sender, std::string caller, std::string user, std::size_t count)
    : sender_(sender), caller_(std::move(caller)), user_(std::move(user)) {
  sender_.reserve(*this, count);
  previous_ = t_reservation;
  t_reservation = this;
}

CallbackReservation::~CallbackReservation() {
  // Out of the thread's chain, also when a later one still lives.
  CallbackReservation** link = &t_reservation;
  while (*link != nullptr && *link != this) link = &(*link)->previous_;
  if (*link == this) *link = previous_;
  sender_.release(*this);
}

std::size_t CallbackReservation::left() const {
  std::lock_guard lock(sender_.mutex_);
  return left_;
}

void CallbackSender::reserve(CallbackReservation& reservation, std::size_t count) {
  std::unique_lock lock(mutex_);
  if (stopping_ || count == 0) return;
  const auto client = clients_.find(reservation.caller_);
  std::size_t client_held = 0;
  std::size_t user_held = 0;
  std::size_t other_users = 0;
  if (client != clients_.end()) {
    client_held = client->second.held();
    const auto user = client->second.users.find(reservation.user_);
    if (user != client->second.users.end()) user_held = user->second.held();
    other_users = others_holding(client->second.users, reservation.user_);
  }
  const std::size_t client_room = std::min(
      options_.caller_queue, std::max(MAX_CALLBACK_URLS, options_.queue / (others_holding(clients_, reservation.caller_) + 2)));
  const std::size_t user_room = std::max(MAX_CALLBACK_URLS, options_.caller_queue / (other_users + 2));
  const std::size_t all_held = totals_.held();
  if (user_held + count > user_room || client_held + count > client_room || all_held + count > options_.queue) {
    lock.unlock();
    detail::callback_logger()->warn("Request with {} callback URLs refused: its user holds {} of {} deliveries, its client {} of {}, "
                                    "the sender {} of {}",
                                    count, user_held, user_room, client_held, client_room, all_held, options_.queue);
    throw CallbackQueueFullError();
  }
  ClientShare& owner = clients_[reservation.caller_];
  if (owner.since == 0) owner.since = ++clock_;
  UserShare& user = owner.users[reservation.user_];
  if (user.since == 0) user.since = ++clock_;
  user.reserved += count;
  owner.reserved += count;
  totals_.reserved += count;
  reservation.left_ = count;
}

void CallbackSender::release(CallbackReservation& reservation) {
  std::lock_guard lock(mutex_);
  if (reservation.left_ == 0) return;
  const auto client = clients_.find(reservation.caller_);
  if (client != clients_.end()) {
    const auto user = client->second.users.find(reservation.user_);
    if (user != client->second.users.end()) user->second.reserved -= reservation.left_;
    client->second.reserved -= reservation.left_;
  }
  totals_.reserved -= reservation.left_;
  reservation.left_ = 0;
  forget_if_empty(reservation.caller_, reservation.user_);
}

// ---- the sender ----------------------------------------------------------------------------------

CallbackSender::CallbackSender(CallbackSenderOptions options) : options_(options) {
  options_.threads = std::max<std::size_t>(1, options_.threads);
  options_.caller_threads = std::clamp<std::size_t>(options_.caller_threads, 1, options_.threads);
  // One request's URLs always fit into an empty sender.
  options_.caller_queue = std::max(MAX_CALLBACK_URLS, options_.caller_queue);
  options_.queue = std::max(options_.caller_queue, options_.queue);
  // What the threads use is made before this object, so that it is destroyed after it.
  detail::callback_logger();
  detail::process_callback_settings();
}

CallbackSender::~CallbackSender() { stop(std::chrono::milliseconds(0)); }

bool CallbackSender::submit(const std::string& caller, const std::string& user, std::string url,
                            std::shared_ptr<const Json> payload, CallbackOptions options) {
  return queue(caller, user, Delivery{std::move(url), std::move(payload), nullptr, std::move(options), nullptr});
}

bool CallbackSender::submit_body(const std::string& caller, const std::string& user, std::string url,
                                 std::shared_ptr<const std::string> body, CallbackOptions options) {
  return queue(caller, user, Delivery{std::move(url), nullptr, std::move(body), std::move(options), nullptr});
}

bool CallbackSender::queue(const std::string& caller, const std::string& user, Delivery delivery) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    detail::callback_logger()->error("Callback to {} dropped: the callback sender is stopping", redact_callback_url(delivery.url));
    return false;
  }
  delivery.options.cancelled = &aborting_;
  ClientShare& client = clients_[caller];
  if (client.since == 0) client.since = ++clock_;
  UserShare& share = client.users[user];
  if (share.since == 0) share.since = ++clock_;
  CallbackReservation* room = t_reservation;
  while (room != nullptr && !(&room->sender_ == this && room->left_ > 0 && room->caller_ == caller && room->user_ == user))
    room = room->previous_;
  if (room != nullptr) {
    --room->left_;
    --share.reserved;
    --client.reserved;
    --totals_.reserved;
  }
  share.ready_deliveries.push_back(std::move(delivery));
  ++share.ready;
  ++client.ready;
  ++totals_.ready;
  changed_.notify_all();  // a thread waiting for a resting delivery's time may take it
  start_threads(lock);
  return true;
}

std::size_t CallbackSender::client_share() const {
  return share_of(options_.threads, wanting_threads(clients_), options_.caller_threads);
}

std::size_t CallbackSender::startable() const {
  const std::size_t share = client_share();
  std::size_t count = 0;
  for (const auto& [name, client] : clients_) {
    if (client.ready == 0 || client.running >= share) continue;
    const std::size_t user_share = share_of(share, wanting_threads(client.users), share);
    std::size_t of_client = 0;
    for (const auto& [user_name, user] : client.users) {
      if (user.running < user_share) of_client += std::min(user.ready, user_share - user.running);
    }
    count += std::min(of_client, share - client.running);
  }
  return std::min(count, options_.threads - std::min(options_.threads, totals_.running));
}

bool CallbackSender::take(std::string& caller, std::string& user, Delivery& delivery) {
  const std::size_t share = client_share();
  ClientShare* best = nullptr;
  const std::string* best_name = nullptr;
  UserShare* best_user = nullptr;
  const std::string* best_user_name = nullptr;
  for (auto& [name, client] : clients_) {
    if (client.ready == 0 || client.running >= share) continue;
    if (best != nullptr && !goes_before(client, *best)) continue;
    const std::size_t user_share = share_of(share, wanting_threads(client.users), share);
    UserShare* pick = nullptr;
    const std::string* pick_name = nullptr;
    for (auto& [user_name, candidate] : client.users) {
      if (candidate.ready == 0 || candidate.running >= user_share) continue;
      if (pick == nullptr || goes_before(candidate, *pick)) {
        pick = &candidate;
        pick_name = &user_name;
      }
    }
    if (pick == nullptr) continue;
    best = &client;
    best_name = &name;
    best_user = pick;
    best_user_name = pick_name;
  }
  if (best == nullptr) return false;
  caller = *best_name;
  user = *best_user_name;
  delivery = std::move(best_user->ready_deliveries.front());
  best_user->ready_deliveries.pop_front();
  for (Counts* counts : {static_cast<Counts*>(best_user), static_cast<Counts*>(best), &totals_}) {
    --counts->ready;
    ++counts->running;
  }
  best->served = best_user->served = ++clock_;
  return true;
}

void CallbackSender::finish(const std::string& caller, const std::string& user, Delivery delivery,
                            std::optional<std::chrono::duration<double>> wait) {
  ClientShare& client = clients_.at(caller);
  UserShare& share = client.users.at(user);
  const bool rests = wait.has_value() && !aborting_;
  for (Counts* counts : {static_cast<Counts*>(&share), static_cast<Counts*>(&client), &totals_}) {
    --counts->running;
    if (rests) ++counts->resting;
  }
  if (rests) {
    resting_.emplace(Clock::now() + std::chrono::duration_cast<Clock::duration>(*wait),
                     Resting{caller, user, std::move(delivery)});
  }
  forget_if_empty(caller, user);
  changed_.notify_all();
}

void CallbackSender::wake_rested() {
  const auto now = Clock::now();
  while (!resting_.empty() && resting_.begin()->first <= now) {
    Resting rested = std::move(resting_.begin()->second);
    resting_.erase(resting_.begin());
    ClientShare& client = clients_.at(rested.caller);
    UserShare& share = client.users.at(rested.user);
    share.ready_deliveries.push_front(std::move(rested.delivery));  // due: before new ones
    for (Counts* counts : {static_cast<Counts*>(&share), static_cast<Counts*>(&client), &totals_}) {
      --counts->resting;
      ++counts->ready;
    }
  }
}

void CallbackSender::forget_if_empty(const std::string& caller, const std::string& user) {
  const auto client = clients_.find(caller);
  if (client == clients_.end()) return;
  const auto share = client->second.users.find(user);
  if (share != client->second.users.end() && share->second.held() == 0) client->second.users.erase(share);
  if (client->second.users.empty()) clients_.erase(client);
}

void CallbackSender::start_threads(std::unique_lock<std::mutex>& lock) {
  join_ended(lock);
  // Threads not making a delivery look for one, and one of them waits for the next resting
  // delivery's time; start more while deliveries could start.
  const std::size_t needed = std::max(startable(), resting_.empty() ? std::size_t{0} : std::size_t{1});
  while (live_ < options_.threads && live_ - totals_.running < needed) {
    ++live_;
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      --live_;
      detail::callback_logger()->error("The callback sender cannot start a thread: {}", e.what());
      break;
    }
  }
}

void CallbackSender::run() {
  std::unique_lock lock(mutex_);
  std::string caller;
  std::string user;
  Delivery delivery;
  for (;;) {
    wake_rested();
    if (take(caller, user, delivery)) {
      start_threads(lock);  // another thread for what else may start, or to wait for the resting
      lock.unlock();
      std::optional<std::chrono::duration<double>> wait;
      try {
        if (!delivery.attempts) {
          delivery.attempts = std::make_unique<detail::CallbackAttempts>(delivery.url, delivery.body,
                                                                         delivery.payload.get(), delivery.options);
        }
        wait = delivery.attempts->attempt();
      } catch (const std::exception& e) {
        detail::callback_logger()->error("Error in callback delivery to {}: {}", redact_callback_url(delivery.url), e.what());
        wait.reset();
      }
      if (!wait) delivery = Delivery{};  // the payload goes as soon as its last delivery is made
      lock.lock();
      finish(caller, user, std::move(delivery), wait);
      delivery = Delivery{};
      continue;
    }
    if (!resting_.empty() && !timer_ && !aborting_) {
      timer_ = true;
      changed_.wait_until(lock, resting_.begin()->first);
      timer_ = false;
      wake_rested();
      start_threads(lock);
      continue;
    }
    break;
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
  const bool delivered = changed_.wait_for(lock, grace, [this] { return !holds_deliveries(); });
  std::size_t dropped = 0;
  std::size_t cut = 0;
  if (!delivered) {
    dropped = totals_.ready + totals_.running + totals_.resting;
    cut = totals_.running;
    resting_.clear();
    for (auto& [caller, client] : clients_) {
      for (auto& [user, share] : client.users) {
        share.ready_deliveries.clear();
        share.ready = share.resting = 0;
      }
      client.ready = client.resting = 0;
    }
    totals_.ready = totals_.resting = 0;
    aborting_ = true;
    changed_.notify_all();
  }
  // The deliveries under way end at their POST's next progress report, and then their threads.
  changed_.wait(lock, [this] { return live_ == 0; });
  join_ended(lock);
  lock.unlock();
  if (dropped > 0) {
    detail::callback_logger()->warn("Callback sender stopped: {} deliveries dropped ({} waiting, {} cut short)", dropped, dropped - cut,
                                    cut);
  } else {
    detail::callback_logger()->info("Callback sender stopped: nothing was left to deliver");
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
