#pragma once
// Redis URLs as operators write them in VAXO_REDIS_URL and how each must be read, for the tests
// of every reader (the Redis layer, the cache, the task queue, the start-up settings check), and
// the test Redis at the IPv6 loopback address. Header-only: the programs that use it link
// vaxo_core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/services.h"
#include "vaxo_core/redis.h"

namespace vaxo_test {

struct ReadRedisUrl {
  std::string url;
  std::string host;
  int port;
  std::string username, password;
  int db;
};

inline const std::vector<ReadRedisUrl>& accepted_redis_urls() {
  static const std::vector<ReadRedisUrl> urls{
      {"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, "", "", 0},
      {"redis://localhost", "localhost", 6379, "", "", 0},
      {"redis://:s%40cret@cache.local:6380/3", "cache.local", 6380, "", "s@cret", 3},
      {"redis://secret@cache.local/2", "cache.local", 6379, "", "secret", 2},  // no ":": the password
      {"redis://user:pw@h", "h", 6379, "user", "pw", 0},
      {"redis://app%3Aone:p%2Fw%25x@my_redis-1.internal:06379/15", "my_redis-1.internal", 6379, "app:one", "p/w%x", 15},
      {"redis://:@h", "h", 6379, "", "", 0},
      {"redis://[::1]:6379/0", "::1", 6379, "", "", 0},
      {"redis://user:pw@[::1]:7000", "::1", 7000, "user", "pw", 0},
      {"redis://[2001:db8::1]", "2001:db8::1", 6379, "", "", 0},
      {"redis://[fe80::1%25eth0]:6380/1", "fe80::1%eth0", 6380, "", "", 1},
      {"REDIS://Cache.Local:1/", "Cache.Local", 1, "", "", 0},
      {"  redis://h:65535/4?socket_timeout=5#x  ", "h", 65535, "", "", 4},
  };
  return urls;
}

// Refused URLs with a part of the reason their refusal gives. "hunter2" stands for a password:
// no message may show it (nor any other part of the URL).
struct RefusedRedisUrl {
  std::string url;
  std::string reason;
};

inline const std::vector<RefusedRedisUrl>& refused_redis_urls() {
  static const std::vector<RefusedRedisUrl> urls{
      {"localhost:6379/0", "no scheme"},
      {"//hunter2@h:1", "no scheme"},
      {"http://:hunter2@h:1", "scheme must be redis://"},
      {"unix:///run/redis.sock", "scheme must be redis://"},
      {"rediss://:hunter2@h:6380/0", "TLS"},
      {"redis://", "host is empty"},
      {"redis://:hunter2@/0", "host is empty"},
      {"redis://:6379", "host is empty"},
      {"redis://[]:6379", "host is empty"},
      {"redis://h:0", "port"},
      {"redis://:hunter2@h:99999", "port"},
      {"redis://h:", "port"},
      {"redis://h:port", "port"},
      {"redis://h:-1", "port"},
      {"redis://h:+80", "port"},
      {"redis://h:1/db", "database"},
      {"redis://h/-1", "database"},
      {"redis://h/1/2", "database"},
      {"redis://h/99999999999", "database"},
      {"redis://[::1:6379", "closing bracket"},
      {"redis://[::1]6379", "after its closing bracket"},
      {"redis://[hunter2]:1", "IPv6 address"},
      {"redis://[fe80::1%25]:1", "zone"},
      {"redis://::1:6379", "in brackets"},
      {"redis://ca che:1", "host name"},
      {"redis://h%41:1", "host name"},
  };
  return urls;
}

// The test Redis (VAXO_TEST_REDIS_URL, no password) at redis://[::1]:PORT/DB; none when that is
// unset or nothing listens on [::1] at its port (no IPv6 loopback, or a Redis bound to
// 127.0.0.1 alone).
inline std::optional<std::string> redis_url_at_ipv6_loopback() {
  const auto url = redis_url();
  if (!url) return std::nullopt;
  const auto address = vaxo_core::RedisUrl::parse(*url);
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<std::uint16_t>(address.port));
  to.sin6_addr = in6addr_loopback;
  const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  if (!listening) return std::nullopt;
  return "redis://[::1]:" + std::to_string(address.port) + "/" + std::to_string(address.db);
}

}  // namespace vaxo_test

#define VAXO_REQUIRE_IPV6_REDIS(url)                                                                     \
  do {                                                                                                  \
    VAXO_REQUIRE_SERVICE(vaxo_test::redis_url(), "Redis");                                              \
    if (!(url))                                                                                         \
      GTEST_SKIP() << "Redis does not answer at [::1] here (no IPv6 loopback, or a Redis bound to "     \
                      "127.0.0.1 alone: scripts/test binds ::1 too)";                                   \
  } while (0)
