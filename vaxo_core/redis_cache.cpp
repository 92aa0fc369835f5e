/*
 * Keeps cache entries, counters, merged lists and tables of limited places in Redis. Operations
 * put the prefix before the key, run on a leased pool connection and turn the reply into a C++
 * value. Steps that another process must not split run either as Lua scripts on the server
 * (read-and-delete, the place tables) or as a WATCH transaction that is retried (merged lists).
 * The three place scripts share one Lua prelude that clears expired members before the script's
 * own part, so holding, releasing and counting see the same live members.
 */
#include "vaxo_core/redis_cache.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "vaxo_core/cache_internal.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/json.h"

namespace vaxo_core {

namespace {

// Reading and deleting in one script lets just one of several concurrent callers get the value.
// GET of an absent key is false in Lua, which skips the DEL and goes back to the caller as nil.
const RedisScript& get_delete_script() {
  static const RedisScript s("local v = redis.call('GET', KEYS[1]) if v then redis.call('DEL', KEYS[1]) end return v");
  return s;
}

// Tables of places (hold_place), in keys that begin with the table's own:
//   T|e            sorted set: each member by its expiry (server time, seconds)
//   T|p            hash: each member's path of groups (a JSON list)
//   T|k|<id>       sorted set: the groups within the group <id> by the places they hold ("" is
//                  the table; a group's id is its path, each name written as <length>:<name>)
//   T|m|<id>       sorted set: the members placed in the group <id>, by expiry
// Every call first drops the expired members; each key it writes lives as long as the table's
// last member, so that a table no one calls on goes by itself.
constexpr std::string_view kPlaces = R"lua(
local base = KEYS[1]
local E, P = base .. '|e', base .. '|p'
local t = redis.call('TIME')
local now = tonumber(t[1]) + tonumber(t[2]) / 1000000
local touched = {}
local function ranking(id) return base .. '|k|' .. id end
local function placed(id) return base .. '|m|' .. id end
-- The keys ranking each group of `path` (its parent's), and the key of its last group's members.
local function keys_of(path)
  local id, ranks = '', {}
  for i = 1, #path do
    ranks[i] = ranking(id)
    id = id .. #path[i] .. ':' .. path[i]
  end
  return ranks, placed(id)
end
local function drop(m)
  local text = redis.call('HGET', P, m)
  if text then
    local path = cjson.decode(text)
    local ranks, members = keys_of(path)
    redis.call('ZREM', members, m)
    touched[members] = true
    for i = #path, 1, -1 do
      if tonumber(redis.call('ZINCRBY', ranks[i], -1, path[i])) <= 0 then redis.call('ZREM', ranks[i], path[i]) end
      touched[ranks[i]] = true
    end
    redis.call('HDEL', P, m)
  end
  redis.call('ZREM', E, m)
end
local function finish()
  touched[E] = true
  touched[P] = true
  local last = redis.call('ZRANGE', E, -1, -1, 'WITHSCORES')
  if #last == 0 then return end
  local ms = math.ceil((tonumber(last[2]) - now) * 1000)
  for k in pairs(touched) do redis.call('PEXPIRE', k, ms) end
end
for _, m in ipairs(redis.call('ZRANGEBYSCORE', E, '-inf', now)) do drop(m) end
)lua";

// ARGV: member, lifetime in seconds, capacity, path (a JSON list). Answers {1} when held, {1,
// the member evicted for it}, or {0}.
const RedisScript& place_hold_script() {
  // A member already held keeps its first path and just gets a new expiry, even when the capacity
  // is now 0. Otherwise, at capacity, the walk from the root enters the group with the most places
  // at each level, and the member there that expires first gives way. With capacity 3 and members
  // in a, a and b, the ranking holds a at 2 and b at 1, so a loses one, even to a newcomer of its
  // own. The newcomer is counted after the eviction, so its own place does not sway the choice.
  static const RedisScript s(std::string(kPlaces) + R"lua(
local m, expires, capacity = ARGV[1], now + tonumber(ARGV[2]), tonumber(ARGV[3])
local held = redis.call('HGET', P, m)
if held then
  local _, members = keys_of(cjson.decode(held))
  redis.call('ZADD', members, expires, m)
  touched[members] = true
  redis.call('ZADD', E, expires, m)
  finish()
  return {1}
end
if capacity <= 0 then return {0} end
local evicted = false
if redis.call('ZCARD', E) >= capacity then
  local id = ''
  while true do
    local top = redis.call('ZREVRANGE', ranking(id), 0, 0)
    if #top == 0 then break end
    id = id .. #top[1] .. ':' .. top[1]
  end
  local first = redis.call('ZRANGE', placed(id), 0, 0)
  if #first == 0 then
    finish()
    return {0}
  end
  evicted = first[1]
  drop(evicted)
end
local path = cjson.decode(ARGV[4])
local ranks, members = keys_of(path)
for i = 1, #path do
  redis.call('ZINCRBY', ranks[i], 1, path[i])
  touched[ranks[i]] = true
end
redis.call('ZADD', members, expires, m)
touched[members] = true
redis.call('HSET', P, m, ARGV[4])
redis.call('ZADD', E, expires, m)
finish()
if evicted then return {1, evicted} end
return {1}
)lua");
  return s;
}
// The prelude has already dropped expired members, so one whose time ran out answers 0, the same
// as one that was not there. The score is read before drop, which removes it.
const RedisScript& place_release_script() {
  static const RedisScript s(std::string(kPlaces) + R"lua(
local held = redis.call('ZSCORE', E, ARGV[1])
if held then drop(ARGV[1]) end
finish()
if held then return 1 end
return 0
)lua");
  return s;
}
// Counting writes too: the expired members go first, so ZCARD counts the live ones alone.
const RedisScript& places_held_script() {
  static const RedisScript s(std::string(kPlaces) + "finish() return redis.call('ZCARD', E)");
  return s;
}

// A nil reply, which GET gives for an absent key, is no string and so becomes nullopt; an empty
// stored value stays an empty string.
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

RedisPool::Lease RedisCacheService::lease() { return pool_.acquire(); }

std::optional<std::string> RedisCacheService::get(const std::string& key) {
  auto c = lease();
  return text_of(c->checked({"GET", prefix_ + key}));
}

void RedisCacheService::set(const std::string& key, const std::string& value, std::optional<long long> ttl_seconds) {
  auto c = lease();
  const std::string k = prefix_ + key;
  // Redis refuses SET with an expiry of 0 or less, so a value already expired on arrival is stored
  // as its result: no key.
  if (ttl_seconds && *ttl_seconds <= 0) {
    c->checked({"DEL", k});
  } else if (ttl_seconds) {
    c->checked({"SET", k, value, "EX", std::to_string(*ttl_seconds)});
  } else {
    c->checked({"SET", k, value});
  }
}

bool RedisCacheService::delete_(const std::string& key) {
  auto c = lease();
  return c->checked({"DEL", prefix_ + key}).integer() > 0;
}

bool RedisCacheService::touch(const std::string& key, long long ttl_seconds) {
  auto c = lease();
  // EXPIRE with 0 or a negative time would delete the key; at least 1 second keeps a touch from
  // becoming a delete. An absent key answers 0, hence false.
  auto r = c->checked({"EXPIRE", prefix_ + key, std::to_string(std::max(1LL, ttl_seconds))});
  return r.is_integer() && r.integer() == 1;
}

std::optional<std::string> RedisCacheService::get_and_delete(const std::string& key) {
  auto c = lease();
  return text_of(c->eval(get_delete_script(), {prefix_ + key}, {}));
}

bool RedisCacheService::set_if_absent(const std::string& key, const std::string& value,
                                      std::optional<long long> ttl_seconds) {
  auto c = lease();
  const std::string k = prefix_ + key;
  // An entry with no lifetime would be gone at once, so nothing is written; the answer is still
  // whether the key was free.
  if (ttl_seconds && *ttl_seconds <= 0) {
    auto r = c->checked({"EXISTS", k});
    return r.is_integer() && r.integer() == 0;
  }
  // "OK" when set, nil when the key was there.
  if (ttl_seconds) return c->checked({"SET", k, value, "NX", "EX", std::to_string(*ttl_seconds)}).is_string();
  return c->checked({"SET", k, value, "NX"}).is_string();
}

// INCR counts an absent key as 0, so the first call returns 1. It adds on the server, so
// concurrent callers get different numbers.
long long RedisCacheService::increment(const std::string& key) {
  auto c = lease();
  auto r = c->checked({"INCR", prefix_ + key});
  if (!r.is_integer()) throw InfrastructureError("Redis answered INCR without a number");
  return r.integer();
}

std::vector<std::string> RedisCacheService::merge_into_list(const std::string& key,
                                                            const std::vector<std::string>& items,
                                                            std::optional<long long> ttl_seconds) {
  // No list can be longer than this limit, so the bounded merge returns a list or throws, and the
  // dereference never meets nullopt.
  return *merge_into_bounded_list(key, items, std::numeric_limits<std::size_t>::max(), ttl_seconds);
}

std::optional<std::vector<std::string>> RedisCacheService::merge_into_bounded_list(
    const std::string& key, const std::vector<std::string>& items, std::size_t max_items,
    std::optional<long long> ttl_seconds) {
  // WATCH belongs to the connection, so this one lease has to last through all the attempts.
  auto c = lease();
  const std::string k = prefix_ + key;
  const std::string ttl = ttl_seconds ? std::to_string(*ttl_seconds) : std::string();
  // Optimistic transaction: retried when another writer changed the key in between.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The watch must come before the read: a change between GET and the transaction then makes the
    // transaction fail, where the reverse order would overwrite it unseen.
    c->checked({"WATCH", k});
    auto list = merge_list_text(text_of(c->checked({"GET", k})), items);
    if (list.size() > max_items) {
      // The connection goes back to the pool, so the watch is lifted here; no transaction follows
      // to end it. The stored list stays as it was.
      c->checked({"UNWATCH"});
      return std::nullopt;
    }
    const std::string text = list_to_text(list);
    // The command holds views, not copies: k, text and ttl must live until the transaction has
    // been sent.
    std::vector<std::string_view> write{"SET", k, text};
    // With a lifetime of 0 or less the key is deleted, yet the caller still gets the merged list.
    if (ttl_seconds && *ttl_seconds <= 0) write = {"DEL", k};
    else if (ttl_seconds) write.insert(write.end(), {"EX", ttl});
    if (c->transaction({write}).is_array()) return list;  // nil: the key changed meanwhile
  }
  throw InfrastructureError("Redis: too much contention on a merged list");
}

CacheService::HeldPlace RedisCacheService::hold_place(const std::string& key, const std::string& member,
                                                     const std::vector<std::string>& path, long long ttl_seconds,
                                                     std::size_t capacity) {
  // The script adds the lifetime to the server's time, so 0 or less would give a place that the
  // next call drops as expired.
  const std::string ttl = std::to_string(std::max(1LL, ttl_seconds)), most = std::to_string(capacity);
  // The script stores this JSON text as it is and decodes it again when the member is dropped, to
  // count down the same groups. A path of "a" and "bb" passes through the ids "", "1:a" and
  // "1:a2:bb"; the lengths keep names that contain digits or colons from running together.
  const std::string groups = Json(path).dump();
  auto c = lease();
  auto r = c->eval(place_hold_script(), {prefix_ + key}, {member, ttl, most, groups});
  if (!r.is_array() || r.size() < 1 || r.at(0)->type != REDIS_REPLY_INTEGER) {
    throw InfrastructureError("Redis answered a place's hold without a number");
  }
  HeldPlace out;
  out.held = r.at(0)->integer == 1;
  // A second element is there only when another member had to give way.
  if (r.size() > 1 && !reply_is_nil(r.at(1))) out.evicted = std::string(reply_str(r.at(1)));
  return out;
}

bool RedisCacheService::release_place(const std::string& key, const std::string& member) {
  auto c = lease();
  return c->eval(place_release_script(), {prefix_ + key}, {member}).integer() > 0;
}

std::size_t RedisCacheService::places_held(const std::string& key) {
  auto c = lease();
  auto r = c->eval(places_held_script(), {prefix_ + key}, {});
  if (!r.is_integer()) throw InfrastructureError("Redis answered a table's size without a number");
  return static_cast<std::size_t>(r.integer());
}

}  // namespace vaxo_core
