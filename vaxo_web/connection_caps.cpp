// What connections may hold: the network each is counted in, which connection makes room at a
// cap, and the budget of the answers that wait on their readers.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "vaxo_web/session.h"

namespace vaxo_web {

std::string cap_network(const boost::asio::ip::address& address) {
  auto ip = address;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const auto bytes = ip.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), 8);
}

void ProgressWindow::begin(std::int64_t now) {
  std::lock_guard lock(mutex_);
  older_ = newer_ = last_ = Sample{now, 0};
}

void ProgressWindow::note(std::uint64_t bytes, std::int64_t now) {
  std::lock_guard lock(mutex_);
  const Sample sample{std::max(now, last_.at), std::max(bytes, last_.bytes)};
  if (sample.at - newer_.at >= window_ / 2) {
    older_ = newer_;
    newer_ = sample;
  }
  last_ = sample;
}

double ProgressWindow::rate(std::int64_t now) const {
  std::lock_guard lock(mutex_);
  const std::int64_t from = now - window_;
  // The latest note a window old or older; failing one, the oldest kept (at least half a
  // window old once a window has passed since the phase began).
  const Sample& base = last_.at <= from ? last_ : newer_.at <= from ? newer_ : older_;
  const std::int64_t ticks = now - base.at;
  if (ticks <= 0) return std::numeric_limits<double>::infinity();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::duration(ticks)).count();
  return static_cast<double>(last_.bytes - base.bytes) / seconds;
}

void RecentEvictions::note(const std::string& network, std::int64_t now) {
  latest_[network] = now;
  if (latest_.size() <= max_networks_) return;
  // Over the bound: those out of the window go, then the oldest.
  std::erase_if(latest_, [&](const auto& entry) { return now - entry.second >= window_; });
  while (latest_.size() > max_networks_) {
    latest_.erase(std::min_element(latest_.begin(), latest_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

bool RecentEvictions::recent(const std::string& network, std::int64_t now) {
  auto it = latest_.find(network);
  if (it == latest_.end()) return false;
  if (now - it->second < window_) return true;
  latest_.erase(it);
  return false;
}

void Server::Impl::uncount(const std::string& network) {
  --counted;
  auto it = per_network.find(network);
  if (it != per_network.end() && --it->second == 0) per_network.erase(it);
}

bool Server::Impl::evict_one(const std::string* network, std::shared_ptr<Session>& victim) {
  if (evict_waiting(network, victim)) return true;
  // Else the one making the least progress below the smallest rate over the last window, once
  // measured, leaving each other network a few connections; a connection admitted on probation
  // (its network's connections were just closed for want of progress) is measured at once and
  // keeps nothing.
  const std::int64_t now = ticks_now();
  const std::int64_t grace = progress_window();
  for (int attempt = 0; attempt < 4; ++attempt) {
    Session* chosen = nullptr;
    std::int64_t chosen_since = 0;
    double chosen_rate = kMinProgressRate;
    for (auto& [ptr, weak] : sessions) {
      if (!ptr->counted_ || (network && ptr->network_ != *network)) continue;
      std::int64_t since = ptr->progress_since_.load();
      if (since <= 0 || (!ptr->probation_ && now - since < grace)) continue;
      const double rate = ptr->progress_.rate(now);
      if (rate >= chosen_rate) continue;
      if (!network && !ptr->probation_) {
        auto mine = per_network.find(ptr->network_);
        if (mine == per_network.end() || mine->second <= kKeptPerNetwork) continue;
      }
      chosen = ptr;
      chosen_since = since;
      chosen_rate = rate;
    }
    if (!chosen) return false;
    if (claim(*chosen, chosen->progress_since_, chosen_since, victim)) {
      slow_closed.note(chosen->network_, now);
      return true;
    }
  }
  return false;
}

bool Server::Impl::evict_waiting(const std::string* network, std::shared_ptr<Session>& victim) {
  // Chosen by compare-and-swap: a connection whose request moves on meanwhile is passed over.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Session* chosen = nullptr;
    std::int64_t chosen_state = 0;
    for (auto& [ptr, weak] : sessions) {
      if (!ptr->counted_ || (network && ptr->network_ != *network)) continue;
      std::int64_t v = ptr->waiting_.load();
      if (v <= 0) continue;
      // Idle connections first, then those whose header is arriving; the oldest of each first.
      bool better = !chosen || ((v & kHeaderArriving) < (chosen_state & kHeaderArriving)) ||
                    ((v & kHeaderArriving) == (chosen_state & kHeaderArriving) && v < chosen_state);
      if (better) {
        chosen = ptr;
        chosen_state = v;
      }
    }
    if (!chosen) return false;
    if (claim(*chosen, chosen->waiting_, chosen_state, victim)) return true;
  }
  return false;
}

bool Server::Impl::claim(Session& chosen, std::atomic<std::int64_t>& state, std::int64_t expected,
                         std::shared_ptr<Session>& victim) {
  if (!state.compare_exchange_strong(expected, kEvicted)) return false;
  chosen.counted_ = false;
  uncount(chosen.network_);
  victim = sessions[&chosen].lock();  // null when it is already being destroyed
  return true;
}

void Server::Impl::hold_answer(Session& session, std::size_t bytes) {
  std::vector<std::shared_ptr<Session>> cut;
  {
    std::lock_guard lock(held_mutex);
    held[&session] = HeldAnswer{bytes, session.weak_from_this()};
    held_bytes += bytes;
    if (held_bytes <= options.max_held_answer_bytes) return;
    // The slowest first: the fewest bytes taken a second over the last window; one cut by the
    // cap already first of all, those too new to be measured last (the oldest of them first).
    const std::int64_t now = ticks_now();
    const std::int64_t fresh = kFreshAnswer.count();
    struct Candidate {
      int rank;  // 0 going, 1 measured, 2 new
      double order;
      std::int64_t since;  // among equals, the oldest first
      Session* session;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(held.size());
    for (auto& [ptr, answer] : held) {
      if (ptr == &session) continue;
      std::int64_t since = ptr->progress_since_.load();
      if (since == kEvicted) {
        candidates.push_back({0, 0, 0, ptr});
      } else if (since <= 0 || now - since < fresh) {
        candidates.push_back({2, 0, since, ptr});
      } else {
        candidates.push_back({1, ptr->progress_.rate(now), since, ptr});
      }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.order != b.order ? a.order < b.order : a.since < b.since;
    });
    for (const auto& c : candidates) {
      if (held_bytes <= options.max_held_answer_bytes) break;
      auto it = held.find(c.session);
      held_bytes -= it->second.bytes;
      if (auto s = it->second.session.lock()) cut.push_back(std::move(s));
      held.erase(it);
    }
  }
  if (!cut.empty())
    spdlog::warn("answers waiting on their readers hold more than {} bytes; cutting the {} slowest",
                 options.max_held_answer_bytes, cut.size());
  for (auto& s : cut) s->cut_answer();
}

void Server::Impl::release_answer(Session& session) {
  std::lock_guard lock(held_mutex);
  auto it = held.find(&session);
  if (it == held.end()) return;  // cut
  held_bytes -= it->second.bytes;
  held.erase(it);
}

}  // namespace vaxo_web
