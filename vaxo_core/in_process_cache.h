#pragma once
// The default cache: entries in this process's memory, thread-safe, expiring after their
// lifetime. Expired entries are dropped when read and swept in bounded, amortised steps.
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "vaxo_core/cache_service.h"

namespace vaxo_core {

class InProcessCacheService : public CacheService {
 public:
  using Clock = std::chrono::steady_clock;

  std::optional<std::string> get(const std::string& key) override;
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl_seconds = std::nullopt) override;
  bool delete_(const std::string& key) override;
  std::optional<std::string> get_and_delete(const std::string& key) override;
  bool set_if_absent(const std::string& key, const std::string& value,
                     std::optional<long long> ttl_seconds = std::nullopt) override;
  std::vector<std::string> merge_into_list(const std::string& key, const std::vector<std::string>& items,
                                           std::optional<long long> ttl_seconds) override;

  // Live entries (for tests and diagnostics).
  std::size_t size();

 private:
  struct Entry {
    std::string value;
    std::optional<Clock::time_point> expires;
    bool expired(Clock::time_point now) const { return expires && *expires <= now; }
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::size_t writes_since_sweep = 0;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_for(const std::string& key);
  static std::optional<Clock::time_point> expiry(std::optional<long long> ttl_seconds, Clock::time_point now);
  // Called with the shard locked after a write.
  static void maybe_sweep(Shard& shard, Clock::time_point now);

  std::array<Shard, kShards> shards_;
};

}  // namespace vaxo_core
