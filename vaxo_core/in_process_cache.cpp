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

InProcessCacheService::InProcessCacheService(std::chrono::milliseconds sweep_interval)
    : sweep_interval_(sweep_interval.count() > 0 ? sweep_interval : kDefaultSweepInterval) {}

InProcessCacheService::~InProcessCacheService() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

void InProcessCacheService::start_sweeper(std::optional<long long> ttl_seconds) {
  if (!ttl_seconds) return;
  std::call_once(sweeper_started_, [this] {
    sweeper_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(sweeper_mutex_);
      while (!stop.stop_requested()) {
        if (sweeper_wake_.wait_for(lock, stop, sweep_interval_, [] { return false; })) break;
        if (stop.stop_requested()) break;
        lock.unlock();
        sweep_all();
        lock.lock();
      }
    });
  });
}

void InProcessCacheService::sweep_all() {
  for (auto& shard : shards_) {
    const auto now = Clock::now();
    std::lock_guard lock(shard.mutex);
    sweep(shard, now);
  }
}

void InProcessCacheService::sweep(Shard& shard, Clock::time_point now) {
  std::erase_if(shard.entries, [now](const auto& item) { return item.second.expired(now); });
  for (auto it = shard.sets.begin(); it != shard.sets.end();) {
    it->second.prune(now);
    it = it->second.members.empty() ? shard.sets.erase(it) : std::next(it);
  }
}

void InProcessCacheService::ExpiringSet::prune(Clock::time_point now) {
  while (!by_expiry.empty() && by_expiry.begin()->first <= now) {
    members.erase(by_expiry.begin()->second);
    by_expiry.erase(by_expiry.begin());
  }
}

InProcessCacheService::Shard& InProcessCacheService::shard_for(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::optional<InProcessCacheService::Clock::time_point> InProcessCacheService::expiry(
    std::optional<long long> ttl_seconds, Clock::time_point now) {
  if (!ttl_seconds) return std::nullopt;
  if (*ttl_seconds <= 0) return now;  // already expired: behaves as a delete
  return now + std::chrono::seconds(*ttl_seconds);
}

void InProcessCacheService::maybe_sweep(Shard& shard, Clock::time_point now) {
  // A full sweep once the writes since the last one reach the shard's size (at least 256): each
  // write pays for a constant share of the sweeping.
  if (++shard.writes_since_sweep < std::max<std::size_t>(256, shard.entries.size() + shard.sets.size())) return;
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
  return it->second.value;
}

void InProcessCacheService::set(const std::string& key, const std::string& value, std::optional<long long> ttl_seconds) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  {
    std::lock_guard lock(shard.mutex);
    shard.entries.insert_or_assign(key, Entry{value, expiry(ttl_seconds, now)});
    maybe_sweep(shard, now);
  }
  start_sweeper(ttl_seconds);
}

bool InProcessCacheService::delete_(const std::string& key) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  std::lock_guard lock(shard.mutex);
  if (live_set(shard, key, now)) {
    shard.sets.erase(key);
    return true;
  }
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return false;
  bool live = !it->second.expired(now);
  shard.entries.erase(it);
  return live;
}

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
    shard.entries.insert_or_assign(key, Entry{value, expiry(ttl_seconds, now)});
    maybe_sweep(shard, now);
  }
  start_sweeper(ttl_seconds);
  return true;
}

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
  return *merge_into_bounded_list(key, items, std::numeric_limits<std::size_t>::max(), ttl_seconds);
}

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
  if (ec != std::errc() || end != text.data() + text.size() || value == std::numeric_limits<long long>::max())
    throw std::invalid_argument("The cache entry to increment holds no whole number");
  it->second.value = std::to_string(++value);
  return value;
}

std::optional<std::size_t> InProcessCacheService::add_to_expiring_set(const std::string& key, const std::string& member,
                                                                      long long ttl_seconds, std::size_t max_members) {
  auto& shard = shard_for(key);
  auto now = Clock::now();
  std::lock_guard lock(shard.mutex);
  ExpiringSet* set = live_set(shard, key, now);
  const bool present = set && set->members.contains(member);
  const std::size_t held = set ? set->members.size() : 0;
  if (ttl_seconds <= 0) {  // gone at once
    if (present) remove_from_expiring_set_locked(shard, key, member);
    return held - (present ? 1 : 0);
  }
  if (!present && held >= max_members) return std::nullopt;
  if (!set) set = &shard.sets[key];
  const auto expires = now + std::chrono::seconds(ttl_seconds);
  if (present) {
    auto& at = set->members[member];
    set->by_expiry.erase({at, member});
    at = expires;
  } else {
    set->members.emplace(member, expires);
  }
  set->by_expiry.emplace(expires, member);
  maybe_sweep(shard, now);
  start_sweeper(ttl_seconds);
  return held + (present ? 0 : 1);
}

bool InProcessCacheService::remove_from_expiring_set(const std::string& key, const std::string& member) {
  auto& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  if (!live_set(shard, key, Clock::now())) return false;
  return remove_from_expiring_set_locked(shard, key, member);
}

bool InProcessCacheService::remove_from_expiring_set_locked(Shard& shard, const std::string& key,
                                                           const std::string& member) {
  auto set = shard.sets.find(key);
  auto it = set->second.members.find(member);
  if (it == set->second.members.end()) return false;
  set->second.by_expiry.erase({it->second, member});
  set->second.members.erase(it);
  if (set->second.members.empty()) shard.sets.erase(set);
  return true;
}

std::size_t InProcessCacheService::expiring_set_size(const std::string& key) {
  auto& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto* set = live_set(shard, key, Clock::now());
  return set ? set->members.size() : 0;
}

InProcessCacheService::ExpiringSet* InProcessCacheService::live_set(Shard& shard, const std::string& key,
                                                                    Clock::time_point now) {
  auto it = shard.sets.find(key);
  if (it == shard.sets.end()) return nullptr;
  it->second.prune(now);
  if (!it->second.members.empty()) return &it->second;
  shard.sets.erase(it);
  return nullptr;
}

std::size_t InProcessCacheService::size() {
  auto now = Clock::now();
  std::size_t n = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [key, entry] : shard.entries) n += entry.expired(now) ? 0 : 1;
    for (const auto& [key, set] : shard.sets) n += set.by_expiry.empty() || set.by_expiry.rbegin()->first <= now ? 0 : 1;
  }
  return n;
}

std::size_t InProcessCacheService::stored_entries() {
  std::size_t n = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.entries.size() + shard.sets.size();
  }
  return n;
}

}  // namespace vaxo_core
