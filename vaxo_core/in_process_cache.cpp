/*
 * Keeps text entries and tables of places in memory, spread by key hash over shards that each have
 * their own mutex, so work on different shards can run at once. A keyed operation reads the clock,
 * locks one shard, treats what has expired as absent and makes its change under that lock, which
 * is what makes the read-and-write operations atomic. Entries and tables live in separate maps, so
 * one key can name both. Expired data goes when met by some operations, by sweeps that writes
 * trigger, and by a background thread started after the shard lock is released.
 */
#include "vaxo_core/in_process_cache.h"

#include "vaxo_json/parse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <functional>
#include <limits>
#include <stdexcept>

#include "vaxo_core/cache_internal.h"
#include "vaxo_core/json.h"

namespace vaxo_core {

// A zero or negative interval falls back to the default, as the background loop would otherwise
// sweep without pausing.
InProcessCacheService::InProcessCacheService(std::chrono::milliseconds sweep_interval)
    : sweep_interval_(sweep_interval.count() > 0 ? sweep_interval : kDefaultSweepInterval) {}

// The thread exists only if some write had a lifetime. The stop request also ends its timed wait
// early, so destruction does not last a whole interval.
InProcessCacheService::~InProcessCacheService() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

// Writes without a lifetime never start the thread, and the once flag keeps concurrent first
// writers from starting two.
void InProcessCacheService::start_sweeper(std::optional<long long> ttl_seconds) {
  if (!ttl_seconds) return;
  std::call_once(sweeper_started_, [this] {
    sweeper_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(sweeper_mutex_);
      while (!stop.stop_requested()) {
        // The predicate is constantly false, so a spurious wake-up does not shorten the interval.
        // A stop request also makes this call return false, hence the separate check after it.
        if (sweeper_wake_.wait_for(lock, stop, sweep_interval_, [] { return false; })) break;
        if (stop.stop_requested()) break;
        lock.unlock();
        sweep_all();
        lock.lock();
      }
    });
  });
}

// Locks one shard at a time, so the others stay usable during a full sweep.
void InProcessCacheService::sweep_all() {
  for (auto& shard : shards_) {
    const auto now = Clock::now();
    std::lock_guard lock(shard.mutex);
    sweep(shard, now);
  }
}

// The caller holds the shard's lock. A table left without places is erased with its key, which
// keeps the rule that a stored table is never empty.
void InProcessCacheService::sweep(Shard& shard, Clock::time_point now) {
  std::erase_if(shard.entries, [now](const auto& item) { return item.second.expired(now); });
  for (auto it = shard.tables.begin(); it != shard.tables.end();) {
    it->second.prune(now);
    it = it->second.places.empty() ? shard.tables.erase(it) : std::next(it);
  }
}

// The set is ordered by expiry, so the loop ends at the first live place. A place expiring exactly
// at `now` counts as expired, as it does for entries.
void InProcessCacheService::PlaceTable::prune(Clock::time_point now) {
  while (!by_expiry.empty() && by_expiry.begin()->first <= now) {
    const std::string member = by_expiry.begin()->second;  // its entry goes before remove is done with it
    remove(member);
  }
}

// The member must not hold a place yet, or the group counts would rise while its old place stayed.
// Each group on the path gains one: after adding one member under a/b and another under a, the top
// and a count 2 and b counts 1.
void InProcessCacheService::PlaceTable::add(const std::string& member, const std::vector<std::string>& path,
                                            Clock::time_point expires) {
  Group* group = &top;
  ++group->places;
  for (const auto& name : path) {
    auto& slot = group->groups[name];
    if (!slot) slot = std::make_unique<Group>();
    // The count is part of the set's key, so the old pair is taken out before the count changes. A
    // group just created has count 0 and no pair yet.
    if (slot->places > 0) group->ranked.erase({slot->places, name});
    ++slot->places;
    group->ranked.emplace(slot->places, name);
    group = slot.get();
  }
  group->members.emplace(expires, member);
  places.emplace(member, Place{expires, path});
  by_expiry.emplace(expires, member);
}

// Moves a held place to a new expiry in its original group; no count changes. The member must be
// present, as `at` throws otherwise.
void InProcessCacheService::PlaceTable::renew(const std::string& member, Clock::time_point expires) {
  Place& place = places.at(member);
  Group* group = &top;
  for (const auto& name : place.path) group = group->groups.at(name).get();
  // Both sets are keyed by the old expiry, so `place.expires` is overwritten only after the old
  // pairs are erased.
  group->members.erase({place.expires, member});
  group->members.emplace(expires, member);
  by_expiry.erase({place.expires, member});
  by_expiry.emplace(expires, member);
  place.expires = expires;
}

// Undoes `add` in all the indexes and returns false for an unknown member. `member` must not refer
// to a string inside this table, because the erasures would destroy it while it is still in use.
bool InProcessCacheService::PlaceTable::remove(const std::string& member) {
  auto it = places.find(member);
  if (it == places.end()) return false;
  // Moved out first, since the path and expiry are still needed once the map entry is gone.
  const Place place = std::move(it->second);
  places.erase(it);
  by_expiry.erase({place.expires, member});
  std::vector<Group*> chain{&top};
  for (const auto& name : place.path) chain.push_back(chain.back()->groups.at(name).get());
  chain.back()->members.erase({place.expires, member});
  --top.places;
  // From the narrowest up, each group's count in its parent; a group holding nothing goes.
  for (std::size_t i = place.path.size(); i > 0; --i) {
    Group& parent = *chain[i - 1];
    const std::string& name = place.path[i - 1];
    // Erased under the count before the decrement. With a at 2, the pair (2, a) becomes (1, a); at
    // 1, the pair and the group both go.
    parent.ranked.erase({chain[i]->places, name});
    if (--chain[i]->places > 0) {
      parent.ranked.emplace(chain[i]->places, name);
    } else {
      parent.groups.erase(name);
    }
  }
  return true;
}

// With groups a holding 3 and b holding 2, and inside a groups x holding 2 and y holding 1, the
// walk ends in x and gives its member that expires soonest. Members placed directly in a are
// passed over while a has subgroups.
const std::string* InProcessCacheService::PlaceTable::first_to_give_up() const {
  // The group holding the most at each step (of equals, the greatest name: as Redis ranks them).
  const Group* group = &top;
  while (!group->ranked.empty()) group = group->groups.at(group->ranked.rbegin()->second).get();
  return group->members.empty() ? nullptr : &group->members.begin()->second;
}

InProcessCacheService::Shard& InProcessCacheService::shard_for(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

// No lifetime means the entry never expires.
std::optional<InProcessCacheService::Clock::time_point> InProcessCacheService::expiry(
    std::optional<long long> ttl_seconds, Clock::time_point now) {
  if (!ttl_seconds) return std::nullopt;
  if (*ttl_seconds <= 0) return now;  // already expired: behaves as a delete
  return now + std::chrono::seconds(*ttl_seconds);
}

// The count is per shard: one with 40 items is swept at the 256th write, one with 1000 at the
// 1000th. A sweep can erase entries and tables, so callers run it after their last use of
// iterators and table pointers.
void InProcessCacheService::maybe_sweep(Shard& shard, Clock::time_point now) {
  // A full sweep once the writes since the last one reach the shard's size (at least 256): each
  // write pays for a constant share of the sweeping.
  if (++shard.writes_since_sweep < std::max<std::size_t>(256, shard.entries.size() + shard.tables.size())) return;
  shard.writes_since_sweep = 0;
  sweep(shard, now);
}

std::optional<std::string> InProcessCacheService::get(const std::string& key) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  if (it->second.expired(now)) {
    shard.entries.erase(it);
    return std::nullopt;
  }
  // Returned as a copy, since another thread may change the entry once the lock is released.
  return it->second.value;
}

// Replaces the lifetime along with the value, so a set without one makes an expiring entry
// permanent.
void InProcessCacheService::set(const std::string& key, const std::string& value, std::optional<long long> ttl_seconds) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  {
    std::lock_guard lock(shard.mutex);
    shard.entries.insert_or_assign(key, Entry{value, expiry(ttl_seconds, now)});
    maybe_sweep(shard, now);
  }
  // Outside the inner block, so the shard is not locked while a thread may be starting.
  start_sweeper(ttl_seconds);
}

// An expired entry is freed too, but the answer is false, as for a missing key.
bool InProcessCacheService::delete_(const std::string& key) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return false;
  bool live = !it->second.expired(now);
  shard.entries.erase(it);
  return live;
}

// Reading and erasing under one lock means that of several concurrent callers only one gets the
// value.
std::optional<std::string> InProcessCacheService::get_and_delete(const std::string& key) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  std::optional<std::string> out;
  if (!it->second.expired(now)) out = std::move(it->second.value);
  shard.entries.erase(it);
  return out;
}

// A lifetime below 1 is raised to one second here, whereas in `set` it expires the entry at once.
// Touching can give a permanent entry its first expiry, so the sweeper may have to start.
bool InProcessCacheService::touch(const std::string& key, long long ttl_seconds) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end() || it->second.expired(now)) return false;
    it->second.expires = expiry(std::max(1LL, ttl_seconds), now);
  }
  start_sweeper(ttl_seconds);
  return true;
}

bool InProcessCacheService::set_if_absent(const std::string& key, const std::string& value,
                                          std::optional<long long> ttl_seconds) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end() && !it->second.expired(now)) return false;
    // An expired entry may still occupy the key, so a plain insert would leave the old value in
    // place.
    shard.entries.insert_or_assign(key, Entry{value, expiry(ttl_seconds, now)});
    maybe_sweep(shard, now);
  }
  start_sweeper(ttl_seconds);
  return true;
}

// Stored order is kept and new items follow once each: a, b merged with b, c, c gives a, b, c.
// Elements that are not strings are dropped.
std::vector<std::string> merge_list_text(const std::optional<std::string>& current,
                                         const std::vector<std::string>& items) {
  std::vector<std::string> list;
  if (current && !current->empty()) {
    try {
      auto parsed = vaxo_json::parse(*current);
      if (parsed.is_array()) {
        for (const auto& item : parsed) {
          if (item.is_string()) list.push_back(item.get<std::string>());
        }
      }
    } catch (const Json::exception&) {
      // A value that is no JSON list is replaced by the new list.
    }
  }
  for (const auto& item : items) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }
  return list;
}

std::string list_to_text(const std::vector<std::string>& list) { return python_json_dumps(Json(list)); }

std::vector<std::string> InProcessCacheService::merge_into_list(const std::string& key,
                                                                const std::vector<std::string>& items,
                                                                std::optional<long long> ttl_seconds) {
  // No list can exceed this limit, so the result always holds a value and is dereferenced
  // unchecked.
  return *merge_into_bounded_list(key, items, std::numeric_limits<std::size_t>::max(), ttl_seconds);
}

// All or nothing: with a limit of 3 and a, b stored, adding b, c succeeds, while adding c, d would
// make 4 and leaves the entry and its expiry as they were. A success renews the lifetime even when
// no item was new.
std::optional<std::vector<std::string>> InProcessCacheService::merge_into_bounded_list(
    const std::string& key, const std::vector<std::string>& items, std::size_t max_items,
    std::optional<long long> ttl_seconds) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  std::vector<std::string> list;
  {
    std::lock_guard lock(shard.mutex);
    std::optional<std::string> current;
    auto it = shard.entries.find(key);
    if (it != shard.entries.end() && !it->second.expired(now)) current = it->second.value;
    list = merge_list_text(current, items);
    if (list.size() > max_items) return std::nullopt;
    shard.entries.insert_or_assign(key, Entry{list_to_text(list), expiry(ttl_seconds, now)});
    maybe_sweep(shard, now);
  }
  start_sweeper(ttl_seconds);
  return list;
}

// A missing or expired counter starts at 1 without expiry; an existing one keeps its expiry, as
// only the text changes.
long long InProcessCacheService::increment(const std::string& key) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end() || it->second.expired(now)) {
    shard.entries.insert_or_assign(key, Entry{"1", std::nullopt});
    maybe_sweep(shard, now);
    return 1;
  }
  const std::string& text = it->second.value;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text, so "12a" is refused, and the largest value is refused
  // because adding one would overflow. The entry stays unchanged.
  if (ec != std::errc() || end != text.data() + text.size() || value == std::numeric_limits<long long>::max())
    throw std::invalid_argument("The cache entry to increment holds no whole number");
  it->second.value = std::to_string(++value);
  return value;
}

// A member already in the table is renewed whatever the capacity, and its new `path` is ignored. A
// newcomer needs a capacity above 0; if the table is full, one place is given up first, so at
// capacity 2 with two held the count stays 2.
CacheService::HeldPlace InProcessCacheService::hold_place(const std::string& key, const std::string& member,
                                                         const std::vector<std::string>& path, long long ttl_seconds,
                                                         std::size_t capacity) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  const auto expires = now + std::chrono::seconds(std::max(1LL, ttl_seconds));
  HeldPlace out;
  {
    std::lock_guard lock(shard.mutex);
    PlaceTable* table = live_table(shard, key, now);
    if (table && table->places.contains(member)) {
      table->renew(member, expires);
      out.held = true;
    } else if (capacity > 0) {
      // Created only here, where an `add` follows under the same lock, so no empty table is left
      // behind.
      if (!table) table = &shard.tables[key];
      if (table->places.size() >= capacity) {
        const std::string* victim = table->first_to_give_up();
        if (!victim) return out;
        // Copied before the removal, because `victim` points into the set that `remove` erases
        // from.
        out.evicted = *victim;
        table->remove(*out.evicted);
      }
      table->add(member, path, expires);
      out.held = true;
    }
    maybe_sweep(shard, now);
  }
  start_sweeper(ttl_seconds);
  return out;
}

// A member whose place has expired is pruned first and so gives false. The table goes with its
// last place.
bool InProcessCacheService::release_place(const std::string& key, const std::string& member) {
  auto& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  PlaceTable* table = live_table(shard, key, Clock::now());
  if (!table || !table->remove(member)) return false;
  if (table->places.empty()) shard.tables.erase(key);
  return true;
}

std::size_t InProcessCacheService::places_held(const std::string& key) {
  auto& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  const PlaceTable* table = live_table(shard, key, Clock::now());
  return table ? table->places.size() : 0;
}

// The pointer holds only while the shard stays locked, since a later sweep or release may erase
// the table.
InProcessCacheService::PlaceTable* InProcessCacheService::live_table(Shard& shard, const std::string& key,
                                                                     Clock::time_point now) {
  auto it = shard.tables.find(key);
  if (it == shard.tables.end()) return nullptr;
  it->second.prune(now);
  if (!it->second.places.empty()) return &it->second;
  shard.tables.erase(it);
  return nullptr;
}

// Counts without freeing anything. Shards are locked in turn, so under concurrent writes the sum
// is no snapshot of a single moment.
std::size_t InProcessCacheService::size() {
  auto now = Clock::now();
  std::size_t n = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [key, entry] : shard.entries) n += entry.expired(now) ? 0 : 1;
    // A table counts as one entry however many places it has, and is live while its latest expiry
    // lies ahead.
    for (const auto& [key, table] : shard.tables) n += table.by_expiry.empty() || table.by_expiry.rbegin()->first <= now ? 0 : 1;
  }
  return n;
}

std::size_t InProcessCacheService::stored_entries() {
  std::size_t n = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.entries.size() + shard.tables.size();
  }
  return n;
}

}  // namespace vaxo_core
