/*
 * Holds open sessions in one list guarded by a mutex. take moves a session out of the list, so it
 * is held by a single caller until give_back puts it in at the front with the present time. No
 * timer runs: both calls walk the whole list and drop what has been idle too long.
 */
#include "vaxo_server_plugins/sql/service/pool.h"

#include <soci/soci.h>

namespace vaxo_server_plugins::sql::service {

SessionPool::SessionPool(std::size_t capacity, std::chrono::steady_clock::duration idle)
    : capacity_(capacity), idle_(idle) {}

SessionPool::~SessionPool() = default;

std::string SessionPool::key(const std::string& client_id, const std::string& user_id,
                             const std::string& integration_id, const std::string& connection_string) {
  // Each part with its length first, so that no two different lists of parts give one key.
  std::string out;
  out.reserve(client_id.size() + user_id.size() + integration_id.size() + connection_string.size() + 32);
  // Parts "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc".
  for (const std::string* part : {&client_id, &user_id, &integration_id, &connection_string}) {
    out += std::to_string(part->size());
    out += ':';
    out += *part;
  }
  return out;
}

SessionPool::Kept SessionPool::take(const std::string& key) {
  std::list<Entry> stale;  // closed after the lock is released
  Kept found;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      // splice moves the node into the other list, where ++it would then go on, so the next one is
      // fetched first.
      const auto next = std::next(it);
      if (now - it->since >= idle_) {
        stale.splice(stale.end(), entries_, it);
      } else if (!found.session && it->key == key) {
        found = std::move(it->kept);
        stale.splice(stale.end(), entries_, it);
      }
      it = next;
    }
  }
  return found;
}

void SessionPool::give_back(const std::string& key, Kept kept) {
  if (!kept.session || capacity_ == 0) return;
  std::list<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto next = std::next(it);
      if (now - it->since >= idle_) dropped.splice(dropped.end(), entries_, it);
      it = next;
    }
    // Insertion at the front keeps the list in order of age, so what is cut from the back is the
    // oldest.
    entries_.push_front(Entry{key, std::move(kept), now});
    while (entries_.size() > capacity_) dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
  }
}

// Counts expired sessions too, until the next take or give_back sweeps them out.
std::size_t SessionPool::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vaxo_server_plugins::sql::service
