#include "vaxo_core/redis_cache.h"

#include <hiredis/hiredis.h>

#include <cstring>
#include <limits>
#include <string_view>

#include "vaxo_core/cache_internal.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/text.h"

namespace vaxo_core {

namespace {

struct ReplyDeleter {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

constexpr const char* kGetDelScript =
    "local v = redis.call('GET', KEYS[1]) if v then redis.call('DEL', KEYS[1]) end return v";

// Expiring sets: a sorted set whose scores are the members' expiries (server time, seconds).
// The expired go first; the key lives as long as its last member.
constexpr std::string_view kSetNow =
    "local t = redis.call('TIME') local now = tonumber(t[1]) + tonumber(t[2]) / 1000000 "
    "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now) ";
// ARGV: member, lifetime in seconds, most members. Answers the members held, -1 when refused.
const std::string kSetAddScript = std::string(kSetNow) +
    "local held = redis.call('ZCARD', KEYS[1]) "
    "if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then "
    "  if held >= tonumber(ARGV[3]) then return -1 end "
    "  held = held + 1 "
    "end "
    "redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), ARGV[1]) "
    "local last = redis.call('ZRANGE', KEYS[1], -1, -1, 'WITHSCORES') "
    "redis.call('PEXPIRE', KEYS[1], math.ceil((tonumber(last[2]) - now) * 1000)) "
    "return held";
const std::string kSetRemoveScript = std::string(kSetNow) + "return redis.call('ZREM', KEYS[1], ARGV[1])";
const std::string kSetSizeScript = std::string(kSetNow) + "return redis.call('ZCARD', KEYS[1])";

}  // namespace

RedisUrl RedisUrl::parse(const std::string& url) {
  auto bad = [] { return ConfigurationError("Setting VAXO_REDIS_URL must look like redis://[:password@]host:port/db"); };
  std::string_view rest = url;
  if (starts_with(rest, "redis://")) rest.remove_prefix(8);
  else throw bad();
  RedisUrl out;
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  auto q = path.find('?');
  if (q != std::string_view::npos) path = path.substr(0, q);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      out.password = percent_decode(userinfo);
    } else {
      out.username = percent_decode(userinfo.substr(0, colon));
      out.password = percent_decode(userinfo.substr(colon + 1));
    }
  }
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    try {
      std::size_t used = 0;
      std::string port(authority.substr(colon + 1));
      out.port = std::stoi(port, &used);
      if (used != port.size() || out.port <= 0 || out.port > 65535) throw bad();
    } catch (const std::logic_error&) {
      throw bad();
    }
  } else if (!authority.empty()) {
    out.host = std::string(authority);
  }
  if (out.host.empty()) throw bad();
  if (!path.empty()) {
    try {
      std::size_t used = 0;
      std::string db(path);
      out.db = std::stoi(db, &used);
      if (used != db.size() || out.db < 0) throw bad();
    } catch (const std::logic_error&) {
      throw bad();
    }
  }
  return out;
}

std::string RedisUrl::describe() const { return host + ":" + std::to_string(port) + "/" + std::to_string(db); }

class RedisCacheService::Lease {
 public:
  explicit Lease(RedisCacheService& owner) : owner_(owner), context_(owner.acquire()) {}
  ~Lease() { owner_.release(context_, healthy_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Reply run(std::initializer_list<std::string_view> args) { return run(std::vector<std::string_view>(args)); }
  Reply run(const std::vector<std::string_view>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    Reply reply(static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!reply) {
      healthy_ = false;
      throw ServiceUnavailableError("Redis at " + owner_.url_.describe() + " (VAXO_REDIS_URL) failed: " +
                                    (context_->err ? context_->errstr : "no answer"));
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      throw ServiceUnavailableError("Redis error: " + std::string(reply->str, reply->len));
    }
    return reply;
  }

 private:
  RedisCacheService& owner_;
  redisContext* context_;
  bool healthy_ = true;
};

RedisCacheService::RedisCacheService(const std::string& url, std::string key_prefix, std::size_t pool_size)
    : url_(RedisUrl::parse(url)), prefix_(std::move(key_prefix)), pool_size_(pool_size == 0 ? 1 : pool_size) {
  // One connection now, so that a wrong address or password fails the start.
  open_ = 1;
  release(connect(), true);
}

RedisCacheService::~RedisCacheService() {
  for (auto* c : idle_) redisFree(c);
}

redisContext* RedisCacheService::connect() {
  timeval connect_timeout{2, 0};
  redisContext* c = redisConnectWithTimeout(url_.host.c_str(), url_.port, connect_timeout);
  auto fail = [&](const std::string& why) -> redisContext* {
    if (c) redisFree(c);
    throw ServiceUnavailableError("Cannot reach Redis at " + url_.describe() + " (VAXO_REDIS_URL): " + why);
  };
  if (!c) return fail("out of memory");
  if (c->err) return fail(c->errstr);
  timeval command_timeout{5, 0};
  redisSetTimeout(c, command_timeout);
  auto command = [&](std::vector<std::string_view> args, const char* what) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    Reply r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r) fail(c->errstr);
    if (r->type == REDIS_REPLY_ERROR) fail(std::string(what) + " refused: " + std::string(r->str, r->len));
  };
  if (!url_.password.empty()) {
    if (url_.username.empty()) command({"AUTH", url_.password}, "authentication");
    else command({"AUTH", url_.username, url_.password}, "authentication");
  }
  if (url_.db != 0) {
    std::string db = std::to_string(url_.db);
    command({"SELECT", db}, "database selection");
  }
  return c;
}

redisContext* RedisCacheService::acquire() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return !idle_.empty() || open_ < pool_size_; });
  if (!idle_.empty()) {
    auto* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  ++open_;
  lock.unlock();
  try {
    return connect();
  } catch (...) {
    lock.lock();
    --open_;
    available_.notify_one();
    throw;
  }
}

void RedisCacheService::release(redisContext* context, bool healthy) {
  std::lock_guard lock(mutex_);
  if (healthy && context && !context->err) {
    idle_.push_back(context);
  } else {
    if (context) redisFree(context);
    if (open_ > 0) --open_;
  }
  available_.notify_one();
}

std::optional<std::string> RedisCacheService::get(const std::string& key) {
  Lease lease(*this);
  std::string k = prefix_ + key;
  auto r = lease.run({"GET", k});
  if (r->type == REDIS_REPLY_STRING) return std::string(r->str, r->len);
  return std::nullopt;
}

void RedisCacheService::set(const std::string& key, const std::string& value, std::optional<long long> ttl_seconds) {
  Lease lease(*this);
  std::string k = prefix_ + key;
  if (ttl_seconds && *ttl_seconds <= 0) {
    lease.run({"DEL", k});
    return;
  }
  if (ttl_seconds) {
    std::string ttl = std::to_string(*ttl_seconds);
    lease.run({"SET", k, value, "EX", ttl});
  } else {
    lease.run({"SET", k, value});
  }
}

bool RedisCacheService::delete_(const std::string& key) {
  Lease lease(*this);
  std::string k = prefix_ + key;
  auto r = lease.run({"DEL", k});
  return r->type == REDIS_REPLY_INTEGER && r->integer > 0;
}

bool RedisCacheService::touch(const std::string& key, long long ttl_seconds) {
  Lease lease(*this);
  auto r = lease.run({"EXPIRE", prefix_ + key, std::to_string(std::max(1LL, ttl_seconds))});
  return r->type == REDIS_REPLY_INTEGER && r->integer == 1;
}

std::optional<std::string> RedisCacheService::get_and_delete(const std::string& key) {
  Lease lease(*this);
  std::string k = prefix_ + key;
  auto r = lease.run({"EVAL", kGetDelScript, "1", k});
  if (r->type == REDIS_REPLY_STRING) return std::string(r->str, r->len);
  return std::nullopt;
}

bool RedisCacheService::set_if_absent(const std::string& key, const std::string& value,
                                      std::optional<long long> ttl_seconds) {
  Lease lease(*this);
  std::string k = prefix_ + key;
  if (ttl_seconds && *ttl_seconds <= 0) {
    auto r = lease.run({"EXISTS", k});
    return r->type == REDIS_REPLY_INTEGER && r->integer == 0;
  }
  Reply r;
  if (ttl_seconds) {
    std::string ttl = std::to_string(*ttl_seconds);
    r = lease.run({"SET", k, value, "NX", "EX", ttl});
  } else {
    r = lease.run({"SET", k, value, "NX"});
  }
  return r->type == REDIS_REPLY_STATUS;
}

long long RedisCacheService::increment(const std::string& key) {
  Lease lease(*this);
  auto r = lease.run({"INCR", prefix_ + key});
  if (r->type != REDIS_REPLY_INTEGER) throw ServiceUnavailableError("Redis answered INCR without a number");
  return r->integer;
}

std::vector<std::string> RedisCacheService::merge_into_list(const std::string& key,
                                                            const std::vector<std::string>& items,
                                                            std::optional<long long> ttl_seconds) {
  return *merge_into_bounded_list(key, items, std::numeric_limits<std::size_t>::max(), ttl_seconds);
}

std::optional<std::vector<std::string>> RedisCacheService::merge_into_bounded_list(
    const std::string& key, const std::vector<std::string>& items, std::size_t max_items,
    std::optional<long long> ttl_seconds) {
  Lease lease(*this);
  std::string k = prefix_ + key;
  // Optimistic transaction: retried when another writer changed the key in between.
  for (int attempt = 0; attempt < 100; ++attempt) {
    lease.run({"WATCH", k});
    auto current_reply = lease.run({"GET", k});
    std::optional<std::string> current;
    if (current_reply->type == REDIS_REPLY_STRING) current = std::string(current_reply->str, current_reply->len);
    auto list = merge_list_text(current, items);
    if (list.size() > max_items) {
      lease.run({"UNWATCH"});
      return std::nullopt;
    }
    std::string text = list_to_text(list);
    lease.run({"MULTI"});
    if (ttl_seconds && *ttl_seconds <= 0) {
      lease.run({"DEL", k});
    } else if (ttl_seconds) {
      std::string ttl = std::to_string(*ttl_seconds);
      lease.run({"SET", k, text, "EX", ttl});
    } else {
      lease.run({"SET", k, text});
    }
    auto exec = lease.run({"EXEC"});
    if (exec->type == REDIS_REPLY_ARRAY) return list;
  }
  throw ServiceUnavailableError("Redis: too much contention on a merged list");
}

std::optional<std::size_t> RedisCacheService::add_to_expiring_set(const std::string& key, const std::string& member,
                                                                  long long ttl_seconds, std::size_t max_members) {
  if (ttl_seconds <= 0) {  // gone at once
    remove_from_expiring_set(key, member);
    return expiring_set_size(key);
  }
  Lease lease(*this);
  const std::string k = prefix_ + key, ttl = std::to_string(ttl_seconds), most = std::to_string(max_members);
  auto r = lease.run({"EVAL", kSetAddScript, "1", k, member, ttl, most});
  if (r->type != REDIS_REPLY_INTEGER) throw ServiceUnavailableError("Redis answered a set addition without a number");
  if (r->integer < 0) return std::nullopt;
  return static_cast<std::size_t>(r->integer);
}

bool RedisCacheService::remove_from_expiring_set(const std::string& key, const std::string& member) {
  Lease lease(*this);
  auto r = lease.run({"EVAL", kSetRemoveScript, "1", prefix_ + key, member});
  return r->type == REDIS_REPLY_INTEGER && r->integer > 0;
}

std::size_t RedisCacheService::expiring_set_size(const std::string& key) {
  Lease lease(*this);
  auto r = lease.run({"EVAL", kSetSizeScript, "1", prefix_ + key});
  if (r->type != REDIS_REPLY_INTEGER) throw ServiceUnavailableError("Redis answered a set size without a number");
  return static_cast<std::size_t>(r->integer);
}

}  // namespace vaxo_core
