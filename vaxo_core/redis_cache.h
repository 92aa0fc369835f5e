#pragma once
// The cache on Redis (VAXO_REDIS_URL = redis://[[user]:password@]host[:port][/db]), shared by all
// server and worker processes. A small pool of connections serves concurrent callers; keys are
// prefixed with VAXO_REDIS_PREFIX when set.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vaxo_core/cache_service.h"

struct redisContext;

namespace vaxo_core {

struct RedisUrl {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username;
  std::string password;
  int db = 0;
  // Parses the URL; throws ConfigurationError naming VAXO_REDIS_URL (never the password).
  static RedisUrl parse(const std::string& url);
  // host:port/db, without credentials, for messages.
  std::string describe() const;
};

class RedisCacheService : public CacheService {
 public:
  // Connects once to check the server; throws ServiceUnavailableError naming the address.
  RedisCacheService(const std::string& url, std::string key_prefix = "", std::size_t pool_size = 8);
  ~RedisCacheService() override;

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
  std::optional<std::size_t> add_to_expiring_set(const std::string& key, const std::string& member,
                                                 long long ttl_seconds, std::size_t max_members) override;
  bool remove_from_expiring_set(const std::string& key, const std::string& member) override;
  std::size_t expiring_set_size(const std::string& key) override;

 private:
  class Lease;
  redisContext* acquire();
  void release(redisContext* context, bool healthy);
  redisContext* connect();

  RedisUrl url_;
  std::string prefix_;
  std::size_t pool_size_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<redisContext*> idle_;
  std::size_t open_ = 0;
};

}  // namespace vaxo_core
