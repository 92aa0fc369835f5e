#pragma once
// The cache on Redis (VAXO_REDIS_URL, read by RedisUrl in redis.h), shared by all server and
// worker processes. A pool of at most VAXO_REDIS_POOL_SIZE connections serves concurrent callers
// (a caller waits while all are in use); keys are prefixed with VAXO_REDIS_PREFIX when set. A
// call made by a request's thread ends by the server's stop (RedisPool::acquire, time_limit.h
// request_call_deadline): its wait, connect and I/O time-outs are cut to it.
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/redis.h"

namespace vaxo_core {

class RedisCacheService : public CacheService {
 public:
  // Connects once to check the server; throws ConfigurationError for a malformed URL and
  // ServiceUnavailableError naming the address when Redis cannot be reached or refuses.
  RedisCacheService(const std::string& url, std::string key_prefix = "", std::size_t pool_size = 8);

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
  // A sorted set scored by expiry on the Redis server's clock, so every process agrees.
  HeldPlace hold_place(const std::string& key, const std::string& member, const std::vector<std::string>& path,
                       long long ttl_seconds, std::size_t capacity) override;
  bool release_place(const std::string& key, const std::string& member) override;
  std::size_t places_held(const std::string& key) override;

 private:
  // Connecting gives up after 2 s, a call after 5 s without an answer.
  static constexpr RedisTimeouts kTimeouts{std::chrono::seconds(2), std::chrono::seconds(5)};

  // A connection for one call, its time-outs cut to the server's stop on a request's thread.
  RedisPool::Lease lease();

  std::string prefix_;
  RedisPool pool_;
};

}  // namespace vaxo_core
