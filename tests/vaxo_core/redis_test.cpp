// The Redis layer under the cache and the task queue: how VAXO_REDIS_URL is read, and
// connections and their pool against the Redis that scripts/test starts.
#include "vaxo_core/redis.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/redis_urls.h"
#include "support/services.h"
#include "support/tcp_proxy.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_core/time_limit.h"

using namespace vaxo_core;
using namespace std::chrono_literals;

namespace {

// The message of the ConfigurationError that reading `url` throws, "" when none.
std::string refusal(const std::string& url) {
  try {
    RedisUrl::parse(url);
    return "";
  } catch (const ConfigurationError& e) {
    return e.what();
  }
}

TEST(RedisUrl, ReadsEveryFormAndRefusesMalformedOnesNamingTheSettingAlone) {
  for (const auto& c : vaxo_test::accepted_redis_urls()) {
    SCOPED_TRACE(c.url);
    const RedisUrl read = RedisUrl::parse(c.url);
    EXPECT_EQ(read.host, c.host);
    EXPECT_EQ(read.port, c.port);
    EXPECT_EQ(read.username, c.username);
    EXPECT_EQ(read.password, c.password);
    EXPECT_EQ(read.db, c.db);
  }
  for (const auto& c : vaxo_test::refused_redis_urls()) {
    SCOPED_TRACE(c.url);
    const std::string message = refusal(c.url);
    EXPECT_EQ(message.rfind("Setting VAXO_REDIS_URL must look like redis://[[user]:password@]host[:port][/db]: ", 0), 0u)
        << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    // The cache refuses it with the same words, before it connects.
    try {
      RedisCacheService cache(c.url);
      ADD_FAILURE() << "the cache took it";
    } catch (const ConfigurationError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_EQ(RedisUrl::parse("redis://:pw@[::1]:7000/2").describe(), "[::1]:7000/2");
  EXPECT_EQ(RedisUrl::parse("redis://user:pw@cache.local").describe(), "cache.local:6379/0");
}

class RedisConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto url = vaxo_test::redis_url();
    VAXO_REQUIRE_SERVICE(url, "Redis");
    address_ = RedisUrl::parse(*url);
    key_ = "core-redis-test-" + random_token(6);
  }
  void TearDown() override {
    if (key_.empty()) return;
    RedisConnection c(address_);
    c.command({"DEL", key_});
  }
  // The test Redis with other credentials or another database.
  RedisUrl with(std::string username, std::string password, int db = 0) const {
    RedisUrl other = address_;
    other.username = std::move(username);
    other.password = std::move(password);
    other.db = db;
    return other;
  }
  // The message of the ServiceUnavailableError that connecting to `address` throws.
  static std::string connect_refusal(const RedisUrl& address) {
    try {
      RedisConnection c(address);
      return "";
    } catch (const ServiceUnavailableError& e) {
      return e.what();
    }
  }
  RedisUrl address_;
  std::string key_;
};

// A Redis 6 ACL user signs in with its name and password; a wrong password, a password for a
// server that has none and an unknown database are refused naming the address, never the password.
TEST_F(RedisConnectionTest, AuthenticatesAndSelectsOrSaysWhyNot) {
  RedisConnection admin(address_);
  const std::string user = key_ + "-user";
  admin.checked({"ACL", "SETUSER", user, "on", ">s3cret-pass", "~" + key_ + "*", "+@all"});
  struct AclUserGone {
    RedisConnection& admin;
    const std::string& user;
    ~AclUserGone() { admin.command({"ACL", "DELUSER", user}); }
  } gone{admin, user};

  RedisConnection signed_in(with(user, "s3cret-pass"));
  EXPECT_EQ(signed_in.checked({"ACL", "WHOAMI"}).str(), user);
  EXPECT_TRUE(signed_in.command({"GET", "elsewhere"}).is_error());  // the ACL applies

  RedisConnection db3(with("", "", 3));
  db3.checked({"SET", key_, "in-3"});
  EXPECT_EQ(db3.checked({"GET", key_}).str(), "in-3");
  EXPECT_TRUE(admin.checked({"GET", key_}).is_nil());
  db3.checked({"DEL", key_});

  for (const auto& [refused, why] : {std::pair{with(user, "hunter2"), "authentication refused"},
                                     std::pair{with("", "hunter2"), "authentication refused"},
                                     std::pair{with("", "", 99999), "database selection refused"}}) {
    const std::string message = connect_refusal(refused);
    EXPECT_EQ(message.rfind("Cannot reach Redis at " + refused.describe() + " (VAXO_REDIS_URL): " + why, 0), 0u)
        << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  }
}

// A blocking command that outwaits the I/O time-out breaks the connection; a pool never lends
// more than its size, drops a broken connection and connects anew.
TEST_F(RedisConnectionTest, TimeOutsBreakConnectionsAndThePoolReplacesThem) {
  RedisConnection quick(address_, RedisTimeouts{1s, 200ms});
  EXPECT_THROW(quick.command({"BLPOP", key_, "2"}), ServiceUnavailableError);
  EXPECT_TRUE(quick.broken());
  try {
    quick.command({"PING"});
    ADD_FAILURE() << "a broken connection was used";
  } catch (const ServiceUnavailableError& e) {
    EXPECT_NE(std::string(e.what()).find("is broken"), std::string::npos) << e.what();
  }

  RedisPool pool(address_, 2);
  auto first = std::make_optional(pool.acquire());
  auto second = pool.acquire();
  auto third = std::async(std::launch::async, [&] { return (*pool.acquire()).checked({"PING"}).is_string(); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout) << "a third connection was lent";
  // The first connection dies under its holder: it goes, and the waiting caller gets a new one.
  const std::string id = std::to_string((*first)->checked({"CLIENT", "ID"}).integer());
  second->checked({"CLIENT", "KILL", "ID", id});
  EXPECT_THROW((*first)->checked({"PING"}), ServiceUnavailableError);
  first.reset();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(pool.acquire()->checked({"PING"}).str(), "PONG");
}

// A full pool keeps a caller waiting for a place no longer than its connect time-out, or the
// caller's own deadline when that comes first; a lease under a deadline reads no longer than it
// allows, and a read cut short so breaks its connection without Redis counted as lost (the next
// caller is served, not refused).
TEST_F(RedisConnectionTest, APlaceAndABoundedLeaseAreWaitedForNoLongerThanAllowed) {
  RedisPool pool(address_, 1, RedisTimeouts{300ms, 5s});
  {
    auto held = pool.acquire();
    for (const auto until : {std::optional<std::chrono::steady_clock::time_point>(),
                             std::optional(std::chrono::steady_clock::now() + 50ms)}) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_THROW(pool.acquire(until), InfrastructureError);
      EXPECT_LT(std::chrono::steady_clock::now() - started, until ? 250ms : 2s);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(pool.acquire(started + 200ms)->command({"BLPOP", key_, "3"}), InfrastructureError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  auto next = pool.acquire();
  EXPECT_EQ(next->checked({"PING"}).str(), "PONG");
  EXPECT_EQ(next->io_timeout(), 5s);
}

// Redis restarting while a connection rests in the pool: the pool drops it unused and the next
// caller is served at once. Redis gone: a caller is refused, the next ones at once without a
// connect of their own until the next attempt is due; once Redis is back, it is used again.
TEST_F(RedisConnectionTest, APoolOutlivesRedisGoingAwayAndComingBack) {
  vaxo_test::TcpProxy proxy(static_cast<unsigned short>(address_.port));
  RedisUrl through = address_;
  through.host = "127.0.0.1";
  through.port = proxy.port();
  RedisPool pool(through, 2, RedisTimeouts{1s, 2s});
  EXPECT_EQ(pool.acquire()->checked({"SET", key_, "before"}).str(), "OK");
  proxy.cut();
  proxy.restore();
  EXPECT_EQ(pool.acquire()->checked({"GET", key_}).str(), "before");

  proxy.cut();
  const auto refusal = [&] {
    try {
      pool.acquire()->checked({"GET", key_});
    } catch (const InfrastructureError& e) {
      return std::string(e.what());
    }
    return std::string("served");
  };
  EXPECT_NE(refusal().find("Cannot reach Redis at " + through.describe()), std::string::npos);
  EXPECT_NE(refusal().find("next attempt is not due"), std::string::npos);
  proxy.restore();
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 10s; got.empty() && std::chrono::steady_clock::now() < until;) {
    try {
      got = std::string(pool.acquire()->checked({"GET", key_}).str());
    } catch (const InfrastructureError&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(got, "before");
}

// A cache call of a thread that serves requests ends by the server's stop whatever Redis does
// (stalled: nothing answered, its own time-out 5 s): one begun before the stop is announced within
// the stop's notice, one begun after by the announced time; and so does any other lease of the
// pool on such a thread (the job queue's reads of a result). Redis serves again afterwards.
TEST_F(RedisConnectionTest, ACacheCallOfARequestEndsByTheServersStop) {
  vaxo_test::TcpProxy proxy(static_cast<unsigned short>(address_.port));
  RedisCacheService cache(proxy.through(*vaxo_test::redis_url()), key_ + ":");
  RedisUrl through = address_;
  through.host = "127.0.0.1";
  through.port = proxy.port();
  RedisPool queue_pool(through, 1, RedisTimeouts{1s, 30s});
  cache.set("k", "before");
  queue_pool.acquire()->checked({"SET", key_, "before"});
  proxy.stall();
  struct Case {
    const char* name;
    std::chrono::milliseconds notice;
    std::optional<std::chrono::milliseconds> announced_in;
  };
  for (const Case& c : {Case{"begun before the stop", 300ms, std::nullopt}, Case{"begun after it", 10s, 300ms}}) {
    SCOPED_TRACE(c.name);
    const ScopedRequestThread serving;
    set_requests_stop_notice(c.notice);
    const auto started = std::chrono::steady_clock::now();
    if (c.announced_in) announce_requests_stop(started + *c.announced_in);
    EXPECT_THROW(cache.get("k"), InfrastructureError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    const auto leased = std::chrono::steady_clock::now();
    if (c.announced_in) announce_requests_stop(leased + *c.announced_in);
    EXPECT_THROW(queue_pool.acquire()->checked({"GET", key_}), InfrastructureError);
    EXPECT_LT(std::chrono::steady_clock::now() - leased, 2s);
    announce_requests_stop(std::nullopt);
    set_requests_stop_notice(0s);
  }
  proxy.resume();
  EXPECT_EQ(cache.get("k"), "before");
}

// A server answering READONLY is no longer the primary (the address moved to another server):
// the connection is done with, so that a pool connects anew, without Redis counted as down.
TEST(RedisMoved, AReadOnlyAnswerRetiresTheConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  std::thread replica([listener] {  // a replica: every command is answered READONLY
    const int c = ::accept(listener, nullptr, nullptr);
    char buffer[512];
    while (::recv(c, buffer, sizeof buffer, 0) > 0) {
      const std::string answer = "-READONLY You can't write against a read only replica.\r\n";
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  });
  RedisUrl address;
  address.port = ntohs(at.sin_port);
  {
    RedisConnection c(address);
    EXPECT_TRUE(c.command({"SET", "k", "v"}).is_error());
    EXPECT_TRUE(c.broken());
    EXPECT_FALSE(c.lost());
  }
  replica.join();
  ::close(listener);
}

// MULTI ... EXEC in one write: EXEC's replies, nil when a watched key changed meanwhile.
TEST_F(RedisConnectionTest, TransactionsAnswerNilWhenAWatchedKeyChanged) {
  RedisConnection c(address_), other(address_);
  auto done = c.transaction({{"SET", key_, "1"}, {"INCR", key_}});
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done.at(1)->integer, 2);
  c.checked({"WATCH", key_});
  other.checked({"SET", key_, "changed"});
  EXPECT_TRUE(c.transaction({{"SET", key_, "mine"}}).is_nil());
  EXPECT_EQ(c.checked({"GET", key_}).str(), "changed");
  EXPECT_THROW(c.transaction({{"INCR", key_}}), ServiceUnavailableError);  // not a number: the block fails
  EXPECT_FALSE(c.broken());
}

}  // namespace
