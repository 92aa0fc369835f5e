#include "vaxo_core/redis_cache.h"

#include <limits>
#include <string_view>

#include "vaxo_core/cache_internal.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"

namespace vaxo_core {

namespace {

const RedisScript& get_delete_script() {
  static const RedisScript s("local v = redis.call('GET', KEYS[1]) if v then redis.call('DEL', KEYS[1]) end return v");
  return s;
}

// Expiring sets: a sorted set whose scores are the members' expiries (server time, seconds).
// The expired go first; the key lives as long as its last member.
constexpr std::string_view kSetNow =
    "local t = redis.call('TIME') local now = tonumber(t[1]) + tonumber(t[2]) / 1000000 "
    "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now) ";
// ARGV: member, lifetime in seconds, most members. Answers the members held, -1 when refused.
const RedisScript& set_add_script() {
  static const RedisScript s(std::string(kSetNow) +
                             "local held = redis.call('ZCARD', KEYS[1]) "
                             "if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then "
                             "  if held >= tonumber(ARGV[3]) then return -1 end "
                             "  held = held + 1 "
                             "end "
                             "redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), ARGV[1]) "
                             "local last = redis.call('ZRANGE', KEYS[1], -1, -1, 'WITHSCORES') "
                             "redis.call('PEXPIRE', KEYS[1], math.ceil((tonumber(last[2]) - now) * 1000)) "
                             "return held");
  return s;
}
const RedisScript& set_remove_script() {
  static const RedisScript s(std::string(kSetNow) + "return redis.call('ZREM', KEYS[1], ARGV[1])");
  return s;
}
const RedisScript& set_size_script() {
  static const RedisScript s(std::string(kSetNow) + "return redis.call('ZCARD', KEYS[1])");
  return s;
}

std::optional<std::string> text_of(const RedisReply& r) {
  if (r.is_string()) return std::string(r.str());
  return std::nullopt;
}

}  // namespace

RedisCacheService::RedisCacheService(const std::string& url, std::string key_prefix, std::size_t pool_size)
    : prefix_(std::move(key_prefix)), pool_(RedisUrl::parse(url), pool_size, kTimeouts) {
  // One connection now, so that a wrong address or password fails the start.
  pool_.acquire();
}

std::optional<std::string> RedisCacheService::get(const std::string& key) {
  auto c = pool_.acquire();
  return text_of(c->checked({"GET", prefix_ + key}));
}

void RedisCacheService::set(const std::string& key, const std::string& value, std::optional<long long> ttl_seconds) {
  auto c = pool_.acquire();
  const std::string k = prefix_ + key;
  if (ttl_seconds && *ttl_seconds <= 0) {
    c->checked({"DEL", k});
  } else if (ttl_seconds) {
    c->checked({"SET", k, value, "EX", std::to_string(*ttl_seconds)});
  } else {
    c->checked({"SET", k, value});
  }
}

bool RedisCacheService::delete_(const std::string& key) {
  auto c = pool_.acquire();
  return c->checked({"DEL", prefix_ + key}).integer() > 0;
}

bool RedisCacheService::touch(const std::string& key, long long ttl_seconds) {
  auto c = pool_.acquire();
  auto r = c->checked({"EXPIRE", prefix_ + key, std::to_string(std::max(1LL, ttl_seconds))});
  return r.is_integer() && r.integer() == 1;
}

std::optional<std::string> RedisCacheService::get_and_delete(const std::string& key) {
  auto c = pool_.acquire();
  return text_of(c->eval(get_delete_script(), {prefix_ + key}, {}));
}

bool RedisCacheService::set_if_absent(const std::string& key, const std::string& value,
                                      std::optional<long long> ttl_seconds) {
  auto c = pool_.acquire();
  const std::string k = prefix_ + key;
  if (ttl_seconds && *ttl_seconds <= 0) {
    auto r = c->checked({"EXISTS", k});
    return r.is_integer() && r.integer() == 0;
  }
  // "OK" when set, nil when the key was there.
  if (ttl_seconds) return c->checked({"SET", k, value, "NX", "EX", std::to_string(*ttl_seconds)}).is_string();
  return c->checked({"SET", k, value, "NX"}).is_string();
}

long long RedisCacheService::increment(const std::string& key) {
  auto c = pool_.acquire();
  auto r = c->checked({"INCR", prefix_ + key});
  if (!r.is_integer()) throw InfrastructureError("Redis answered INCR without a number");
  return r.integer();
}

std::vector<std::string> RedisCacheService::merge_into_list(const std::string& key,
                                                            const std::vector<std::string>& items,
                                                            std::optional<long long> ttl_seconds) {
  return *merge_into_bounded_list(key, items, std::numeric_limits<std::size_t>::max(), ttl_seconds);
}

std::optional<std::vector<std::string>> RedisCacheService::merge_into_bounded_list(
    const std::string& key, const std::vector<std::string>& items, std::size_t max_items,
    std::optional<long long> ttl_seconds) {
  auto c = pool_.acquire();
  const std::string k = prefix_ + key;
  const std::string ttl = ttl_seconds ? std::to_string(*ttl_seconds) : std::string();
  // Optimistic transaction: retried when another writer changed the key in between.
  for (int attempt = 0; attempt < 100; ++attempt) {
    c->checked({"WATCH", k});
    auto list = merge_list_text(text_of(c->checked({"GET", k})), items);
    if (list.size() > max_items) {
      c->checked({"UNWATCH"});
      return std::nullopt;
    }
    const std::string text = list_to_text(list);
    std::vector<std::string_view> write{"SET", k, text};
    if (ttl_seconds && *ttl_seconds <= 0) write = {"DEL", k};
    else if (ttl_seconds) write.insert(write.end(), {"EX", ttl});
    if (c->transaction({write}).is_array()) return list;  // nil: the key changed meanwhile
  }
  throw InfrastructureError("Redis: too much contention on a merged list");
}

std::optional<std::size_t> RedisCacheService::add_to_expiring_set(const std::string& key, const std::string& member,
                                                                  long long ttl_seconds, std::size_t max_members) {
  if (ttl_seconds <= 0) {  // gone at once
    remove_from_expiring_set(key, member);
    return expiring_set_size(key);
  }
  auto c = pool_.acquire();
  const std::string ttl = std::to_string(ttl_seconds), most = std::to_string(max_members);
  auto r = c->eval(set_add_script(), {prefix_ + key}, {member, ttl, most});
  if (!r.is_integer()) throw InfrastructureError("Redis answered a set addition without a number");
  if (r.integer() < 0) return std::nullopt;
  return static_cast<std::size_t>(r.integer());
}

bool RedisCacheService::remove_from_expiring_set(const std::string& key, const std::string& member) {
  auto c = pool_.acquire();
  return c->eval(set_remove_script(), {prefix_ + key}, {member}).integer() > 0;
}

std::size_t RedisCacheService::expiring_set_size(const std::string& key) {
  auto c = pool_.acquire();
  auto r = c->eval(set_size_script(), {prefix_ + key}, {});
  if (!r.is_integer()) throw InfrastructureError("Redis answered a set size without a number");
  return static_cast<std::size_t>(r.integer());
}

}  // namespace vaxo_core
