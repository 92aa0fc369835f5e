#pragma once
// Removes the Redis keys a test made under its own prefix, so that tests sharing one Redis
// leave nothing behind. Header-only: the programs that use it link vaxo_core.
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "vaxo_core/redis.h"

namespace vaxo_test {

// Every key of `redis_url` that starts with `prefix` (SCAN). Throws what the Redis client throws.
inline std::vector<std::string> redis_keys(const std::string& redis_url, const std::string& prefix) {
  vaxo_core::RedisConnection connection(vaxo_core::RedisUrl::parse(redis_url));
  std::vector<std::string> found;
  std::string cursor = "0";
  do {
    auto reply = connection.checked({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
    cursor = std::string(vaxo_core::reply_str(reply.at(0)));
    const redisReply* keys = reply.at(1);
    for (std::size_t i = 0; keys != nullptr && i < keys->elements; ++i) {
      found.emplace_back(vaxo_core::reply_str(keys->element[i]));
    }
  } while (cursor != "0");
  return found;
}

// Deletes every key of `redis_url` that starts with `prefix`. Throws what the Redis client throws.
inline void delete_redis_keys(const std::string& redis_url, const std::string& prefix) {
  const auto keys = redis_keys(redis_url, prefix);
  if (keys.empty()) return;
  vaxo_core::RedisConnection connection(vaxo_core::RedisUrl::parse(redis_url));
  for (const auto& key : keys) connection.command({"DEL", key});
}

}  // namespace vaxo_test
