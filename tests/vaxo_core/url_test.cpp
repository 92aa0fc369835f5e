// The program's one URL reader and what its callers in this layer make of it: every address
// reads the same (host, port, user information) whether it names Redis (VAXO_REDIS_URL), the
// PostgreSQL store (VAXO_DATABASE_URL) or an HTTP service, and each refusal is every caller's.
#include "vaxo_core/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/database.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/redis.h"
#include "vaxo_core/text.h"

using namespace vaxo_core;

namespace {

// One authority and how it must read: the host for a resolver (IPv6 without brackets, with its
// zone after "%"), the given port, and the user information decoded.
struct Authority {
  std::string authority;
  std::string address;
  bool ipv6;
  std::optional<int> port;
  std::optional<std::string> user, password;
};

const std::vector<Authority>& authorities() {
  static const std::vector<Authority> rows{
      {"h", "h", false, std::nullopt, std::nullopt, std::nullopt},
      {"Cache.Example.", "Cache.Example.", false, std::nullopt, std::nullopt, std::nullopt},  // trailing dot, case kept
      {"user:pw@h:6380", "h", false, 6380, "user", "pw"},
      {"u%3Ax:p%40ss%2F%25@[::1]:7000", "::1", true, 7000, "u:x", "p@ss/%"},
      {"[fe80::1%25eth0]:6380", "fe80::1%eth0", true, 6380, std::nullopt, std::nullopt},
      {"[2001:db8::1]", "2001:db8::1", true, std::nullopt, std::nullopt, std::nullopt},
      {"[0:0:0:0:0:0:0:1]:1", "::1", true, 1, std::nullopt, std::nullopt},  // libcurl's form of the address
      {"127.1:65535", "127.0.0.1", false, 65535, std::nullopt, std::nullopt},  // as a resolver reads it
      {"secret@h:06379", "h", false, 6379, "secret", std::nullopt},
      {":@h", "h", false, std::nullopt, "", ""},
  };
  return rows;
}

std::string conninfo_of(const Authority& row) {
  std::string out;
  const auto add = [&](const std::string& key, const std::string& value) {
    out += (out.empty() ? "" : " ") + key + "='" + value + "'";
  };
  if (row.user) add("user", *row.user);
  if (row.password) add("password", *row.password);
  add("host", row.address);
  if (row.port) add("port", std::to_string(*row.port));
  add("dbname", "db");
  return out;
}

TEST(Url, EveryCallerReadsAnAuthorityTheSameWay) {
  for (const auto& row : authorities()) {
    SCOPED_TRACE(row.authority);
    for (const char* scheme : {"http", "redis", "postgresql", "sqlite+aiosqlite", "git+ssh"}) {
      const Url url = parse_url(std::string(scheme) + "://" + row.authority + "/db");
      EXPECT_EQ(url.scheme, scheme);
      EXPECT_EQ(url.address(), row.address);
      EXPECT_EQ(url.ipv6, row.ipv6);
      EXPECT_EQ(url.given_port ? std::optional<int>(*url.given_port) : std::nullopt, row.port);
      EXPECT_EQ(url.has_userinfo, row.user.has_value());
      if (row.user) {
        EXPECT_EQ(percent_decode(url.user), *row.user);
      }
      EXPECT_EQ(url.password ? std::optional(percent_decode(*url.password)) : std::nullopt, row.password);
      EXPECT_EQ(url.path, "/db");
    }

    const RedisUrl redis = RedisUrl::parse("redis://" + row.authority + "/3");
    EXPECT_EQ(redis.host, row.address);
    EXPECT_EQ(redis.port, row.port.value_or(6379));
    // A user information without ":" is Redis's password alone.
    EXPECT_EQ(redis.username, row.password ? row.user.value_or("") : "");
    EXPECT_EQ(redis.password, row.password ? *row.password : row.user.value_or(""));
    EXPECT_EQ(redis.db, 3);

    EXPECT_EQ(postgres_conninfo("postgresql://" + row.authority + "/db"), conninfo_of(row));
  }
}

TEST(Url, EveryCallerRefusesWhatTheReaderRefuses) {
  using R = UrlError::Reason;
  const struct {
    std::string authority;
    R reason;
  } rows[] = {
      {"", R::no_host},
      {":6379", R::no_host},
      {"user:pw@", R::no_host},
      {"[]:1", R::no_host},
      {"[::1", R::unclosed_bracket},
      {"[::1]6379", R::after_bracket},
      {"[not-v6]:1", R::bad_ipv6},
      {"[fe80::1%25]:1", R::empty_zone},
      {"::1:6379", R::unbracketed_ipv6},
      {"h%41", R::bad_host},
      {"ca che", R::bad_host},
      {"u:p@ss@h", R::bad_host},  // an "@" in user information must be escaped
      {"h:65536", R::bad_port},
      {"h:-1", R::bad_port},
      {"h:+80", R::bad_port},
      {"h:8a", R::bad_port},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.authority);
    try {
      parse_url("http://" + row.authority + "/db");
      ADD_FAILURE() << "read";
    } catch (const UrlError& e) {
      EXPECT_EQ(e.reason(), row.reason) << e.what();
      EXPECT_EQ(std::string(e.what()).find(row.authority.empty() ? "\x01" : row.authority), std::string::npos);
    }
    EXPECT_THROW(RedisUrl::parse("redis://" + row.authority + "/0"), ConfigurationError);
    EXPECT_THROW(postgres_conninfo("postgresql://" + row.authority + "/db"), ConfigurationError);
  }
}

TEST(Url, SchemesPortsAndTheRestAsWritten) {
  // No scheme, or not "scheme://": libcurl would guess or take the path for the host.
  for (const char* url : {"h/x", "://h", "1http://h/", "http:/h", "ht tp://h", "sqlite:///file.db", "redis:///0"}) {
    EXPECT_THROW(parse_url(url), UrlError) << url;
  }

  const Url url = parse_url("HTTPS://Example.com:0443/a/../b%20c;p?x=1&y=%2F#frag?x");
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.host, "Example.com");
  EXPECT_EQ(url.port, 443);
  EXPECT_EQ(url.path, "/a/../b%20c;p");
  EXPECT_EQ(url.query, "x=1&y=%2F");
  EXPECT_EQ(url.fragment, "frag?x");
  EXPECT_EQ(url.origin(), "https://Example.com");

  const struct {
    std::string url;
    std::optional<int> given;
    int port;
    bool empty;
  } ports[] = {
      {"http://h", std::nullopt, 80, false},   {"https://h:", std::nullopt, 443, true},
      {"redis://h", std::nullopt, 0, false},   {"http://h:0", 0, 0, false},
      {"http://h:65535", 65535, 65535, false}, {"http://[::1]:", std::nullopt, 80, true},
  };
  for (const auto& c : ports) {
    SCOPED_TRACE(c.url);
    const Url read = parse_url(c.url);
    EXPECT_EQ(read.given_port ? std::optional<int>(*read.given_port) : std::nullopt, c.given);
    EXPECT_EQ(read.port, c.port);
    EXPECT_EQ(read.empty_port, c.empty);
    EXPECT_EQ(read.path, "");
  }

  // A zone keeps its URL form in the host, so that origin() reads back as the same address.
  const Url zoned = parse_url("http://[fe80::1%25eth0]:8080?q");
  EXPECT_EQ(zoned.host, "fe80::1%25eth0");
  EXPECT_EQ(zoned.zone, "eth0");
  EXPECT_EQ(zoned.origin(), "http://[fe80::1%25eth0]:8080");
  EXPECT_EQ(parse_url(zoned.origin()).address(), "fe80::1%eth0");
}

TEST(Url, PostgresConninfoOfAnIpv6StoreWithItsQuery) {
  // The host goes to libpq without brackets and apart from its port.
  EXPECT_EQ(postgres_conninfo("postgresql://u:p%27w@[::1]:5432/vaxo?sslmode=require&application_name=a%20b"),
            "user='u' password='p\\'w' host='::1' port='5432' dbname='vaxo' sslmode='require' application_name='a b'");
  EXPECT_THROW(postgres_conninfo("postgresql://h/db?sslmode"), ConfigurationError);
  EXPECT_THROW(postgres_conninfo("postgresql://"), ConfigurationError);
}

TEST(Url, EncodesAllButUnreservedAndSafeCharacters) {
  EXPECT_EQ(url_encode("a-._~Z9 /?#[]@!$&'()*+,;=%\xC3\xA9"),
            "a-._~Z9%20%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25%C3%A9");
  EXPECT_EQ(url_encode("a/b c:d", "/:"), "a/b%20c:d");
  EXPECT_EQ(url_encode(std::string_view("\0x", 2), std::string_view("\0", 1)), "%00x");
  EXPECT_EQ(percent_decode(url_encode("p@ss/w%rd \xC3\xA9")), "p@ss/w%rd \xC3\xA9");
}

}  // namespace
