// What connections may hold: which connection makes room at a cap, and the budget of the
// answers that wait on their readers.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "vaxo_web/session.h"

namespace vaxo_web {

void Server::Impl::uncount(const std::string& address) {
  --counted;
  auto it = per_address.find(address);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

bool Server::Impl::evict_one(const std::string* address, std::shared_ptr<Session>& victim) {
  if (evict_waiting(address, victim)) return true;
  // Else the one making the least progress below the smallest rate, once measured, leaving each
  // other address a few connections.
  const std::int64_t now = ticks_now();
  const std::int64_t grace = std::chrono::steady_clock::duration(options.header_timeout).count();
  for (int attempt = 0; attempt < 4; ++attempt) {
    Session* chosen = nullptr;
    std::int64_t chosen_since = 0;
    double chosen_rate = kMinProgressRate;
    for (auto& [ptr, weak] : sessions) {
      if (!ptr->counted_ || (address && ptr->address_ != *address)) continue;
      std::int64_t since = ptr->progress_since_.load();
      if (since <= 0 || now - since < grace) continue;
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::duration(now - since)).count();
      double rate = static_cast<double>(ptr->progress_bytes_.load()) / seconds;
      if (rate >= chosen_rate) continue;
      if (!address) {
        auto mine = per_address.find(ptr->address_);
        if (mine == per_address.end() || mine->second <= kKeptPerAddress) continue;
      }
      chosen = ptr;
      chosen_since = since;
      chosen_rate = rate;
    }
    if (!chosen) return false;
    if (claim(*chosen, chosen->progress_since_, chosen_since, victim)) return true;
  }
  return false;
}

bool Server::Impl::evict_waiting(const std::string* address, std::shared_ptr<Session>& victim) {
  // Chosen by compare-and-swap: a connection whose request moves on meanwhile is passed over.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Session* chosen = nullptr;
    std::int64_t chosen_state = 0;
    for (auto& [ptr, weak] : sessions) {
      if (!ptr->counted_ || (address && ptr->address_ != *address)) continue;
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
  uncount(chosen.address_);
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
    // The slowest first: the fewest bytes taken a second since the answer began; one cut by the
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
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::duration(now - since)).count();
        candidates.push_back({1, static_cast<double>(ptr->progress_bytes_.load()) / seconds, since, ptr});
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
