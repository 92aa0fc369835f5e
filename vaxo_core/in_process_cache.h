#pragma once
// The default cache: entries in this process's memory, thread-safe, expiring after their
// lifetime. Expired entries are dropped when read, swept in bounded, amortised steps by writes,
// and swept on time by a background thread of the cache (started by the first write with a
// lifetime, stopped when the cache is destroyed), so that their memory is freed even when no
// later write reaches their shard.
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vaxo_core/cache_service.h"

namespace vaxo_core {

class InProcessCacheService : public CacheService {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultSweepInterval{10'000};

  // `sweep_interval`: how often the background sweep frees expired entries.
  explicit InProcessCacheService(std::chrono::milliseconds sweep_interval = kDefaultSweepInterval);
  ~InProcessCacheService() override;
  InProcessCacheService(const InProcessCacheService&) = delete;
  InProcessCacheService& operator=(const InProcessCacheService&) = delete;

  std::optional<std::string> get(const std::string& key) override;
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl_seconds = std::nullopt) override;
  bool delete_(const std::string& key) override;
  bool touch(const std::string& key, long long ttl_seconds) override;
  std::optional<std::string> get_and_delete(const std::string& key) override;
  bool set_if_absent(const std::string& key, const std::string& value,
                     std::optional<long long> ttl_seconds = std::nullopt) override;
  std::vector<std::string> merge_into_list(const std::string& key, const std::vector<std::string>& items,
                                           std::optional<long long> ttl_seconds) override;
  long long increment(const std::string& key) override;
  std::optional<std::vector<std::string>> merge_into_bounded_list(const std::string& key,
                                                                  const std::vector<std::string>& items,
                                                                  std::size_t max_items,
                                                                  std::optional<long long> ttl_seconds) override;
  HeldPlace hold_place(const std::string& key, const std::string& member, const std::vector<std::string>& path,
                       long long ttl_seconds, std::size_t capacity) override;
  bool release_place(const std::string& key, const std::string& member) override;
  std::size_t places_held(const std::string& key) override;

  // Live entries (for tests and diagnostics).
  std::size_t size();
  // Entries held in memory, expired ones not yet freed included (for tests and diagnostics).
  std::size_t stored_entries();

 private:
  struct Entry {
    std::string value;
    std::optional<Clock::time_point> expires;
    bool expired(Clock::time_point now) const { return expires && *expires <= now; }
  };
  // A table of places (hold_place): each member's place, the same ordered by expiry so the
  // expired go first, and the tree of groups with the places each holds.
  struct PlaceTable {
    struct Group {
      std::size_t places = 0;  // under it, its own members' and its groups'
      std::map<std::string, std::unique_ptr<Group>> groups;
      std::set<std::pair<std::size_t, std::string>> ranked;         // its groups by places held
      std::set<std::pair<Clock::time_point, std::string>> members;  // placed here, by expiry
    };
    struct Place {
      Clock::time_point expires;
      std::vector<std::string> path;
    };
    Group top;
    std::unordered_map<std::string, Place> places;
    std::set<std::pair<Clock::time_point, std::string>> by_expiry;
    void prune(Clock::time_point now);
    void add(const std::string& member, const std::vector<std::string>& path, Clock::time_point expires);
    void renew(const std::string& member, Clock::time_point expires);
    bool remove(const std::string& member);
    // The member whose place goes first when the table is full (null: none).
    const std::string* first_to_give_up() const;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::unordered_map<std::string, PlaceTable> tables;  // never empty
    std::size_t writes_since_sweep = 0;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_for(const std::string& key);
  static std::optional<Clock::time_point> expiry(std::optional<long long> ttl_seconds, Clock::time_point now);
  // Called with the shard locked after a write.
  static void maybe_sweep(Shard& shard, Clock::time_point now);
  static void sweep(Shard& shard, Clock::time_point now);
  // The live table under `key` (pruned), or null; the shard locked.
  static PlaceTable* live_table(Shard& shard, const std::string& key, Clock::time_point now);
  // Starts the background sweep once an entry can expire.
  void start_sweeper(std::optional<long long> ttl_seconds);
  void sweep_all();

  std::array<Shard, kShards> shards_;
  const std::chrono::milliseconds sweep_interval_;
  std::once_flag sweeper_started_;
  std::mutex sweeper_mutex_;
  std::condition_variable_any sweeper_wake_;
  std::jthread sweeper_;  // last: stopped and joined before the shards go
};

}  // namespace vaxo_core
