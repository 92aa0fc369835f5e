// What the OAuth proxy keeps for callers it does not know yet (registrations, pending
// authorizations) is bounded and counted per network, so that no flood from a set of networks
// leaves a caller of another without a place, nor pushes out what such a caller holds. Every test
// runs two processes (two proxies on one cache, Redis when the test services run), sending their
// requests in turn.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "mcp_test_util.h"
#include "support/services.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_mcp/oauth_proxy.h"

using namespace mcp_test;
using vaxo_web::QueryParams;

namespace {

QueryParams query_of(std::string_view url) {
  auto q = url.find('?');
  return q == std::string_view::npos ? QueryParams() : QueryParams::parse(url.substr(q + 1));
}

class OAuthBounds : public ::testing::Test {
 protected:
  void start(const std::function<void(vaxo_mcp::OAuthProxyOptions&)>& tune = {}) {
    auto o = offline_proxy_options();
    if (auto url = vaxo_test::redis_url()) {
      cache = std::make_shared<vaxo_core::RedisCacheService>(*url, "mcp-bounds-" + vaxo_core::random_token(6) + ":");
    } else {
      cache = std::make_shared<vaxo_core::InProcessCacheService>();
    }
    o.cache = cache;
    if (tune) tune(o);
    for (auto& app : apps) app = make_server(std::make_shared<vaxo_mcp::OAuthProxy>(o))->http_app("", true);
  }

  vaxo_web::Response send(const std::string& address, const std::string& method, const std::string& target,
                          std::string body = {}, vaxo_web::Headers extra = {}, bool trust_proxy = false) {
    vaxo_web::Headers h{{"host", "testserver"}};
    if (!extra.contains("content-type")) h.add("content-type", "application/json");
    for (auto& [k, v] : extra) h.add(k, v);
    vaxo_web::Request r(method, target.substr(0, target.find('?')), std::move(h), std::move(body));
    r.query = query_of(target);
    r.client.host = address;
    r.trust_proxy = trust_proxy;
    return apps[turn++ % 2]->handle(r);
  }

  // A registration from `address`: its status and client id.
  std::pair<int, std::string> register_from(const std::string& address) {
    auto res = send(address, "POST", "/register",
                    Json{{"redirect_uris", {"http://localhost:3000/cb"}}, {"scope", "openid"}}.dump());
    if (res.status != 201) return {res.status, ""};
    return {res.status, res.json_body()["client_id"].get<std::string>()};
  }

  // An authorization started from `address` for `client_id`: its status and pending id.
  std::pair<int, std::string> authorize_from(const std::string& address, const std::string& client_id) {
    QueryParams q;
    q.add("response_type", "code");
    q.add("client_id", client_id);
    q.add("redirect_uri", "http://localhost:3000/cb");
    q.add("code_challenge", vaxo_core::base64url_encode(vaxo_core::sha256("verifier")));
    q.add("code_challenge_method", "S256");
    q.add("state", "s");
    auto res = send(address, "GET", "/authorize?" + q.encode());
    if (res.status != 302) return {res.status, ""};
    const std::string where(res.header("location").value_or(""));
    EXPECT_EQ(where.rfind("/consent?txn_id=", 0), 0u) << where;
    return {res.status, std::string(query_of(where).get("txn_id").value_or(""))};
  }

  int consent_status(const std::string& txn_id) { return send("192.0.2.200", "GET", "/consent?txn_id=" + txn_id).status; }

  // A registration or authorization count of one minute: start early in one.
  static void wait_for_a_fresh_minute() {
    while (vaxo_mcp::unix_now() % 60 > 55) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  std::shared_ptr<vaxo_core::CacheService> cache;
  std::shared_ptr<const vaxo_web::App> apps[2];
  unsigned turn = 0;
};

TEST(ClientNetwork, AddressesCountInTheirSlash24OrSlash64Slash48AndSlash32) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"198.51.100.7", {"198.51.100.0/24"}},
      {"198.51.100.250:5000", {"198.51.100.0/24"}},
      {"::ffff:198.51.100.9", {"198.51.100.0/24"}},
      {"[::ffff:198.51.100.9]:80", {"198.51.100.0/24"}},
      {"2001:db8:1:2:3:4:5:6", {"2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32"}},
      {"[2001:DB8:1:2::9]:443", {"2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32"}},
      {"2001:db8:1:3::1", {"2001:db8:1:3::/64", "2001:db8:1::/48", "2001:db8::/32"}},
      {"2001:db9:2:3::1", {"2001:db9:2:3::/64", "2001:db9:2::/48", "2001:db9::/32"}},
      {"fe80::1%eth0", {"fe80::/64", "fe80::/48", "fe80::/32"}},
      {"::1", {"::/64", "::/48", "::/32"}},
      {"testclient", {"testclient"}},
      {"", {""}},
  };
  for (const auto& [address, networks] : cases) {
    EXPECT_EQ(vaxo_mcp::client_networks(address), networks) << address;
    EXPECT_EQ(vaxo_mcp::client_network(address), networks.front()) << address;
  }
}

// Each network may register, and start authorizations, `registrations_per_minute` times a
// minute, whichever of its addresses it uses; behind a trusted proxy the address is the last
// X-Forwarded-For entry.
TEST_F(OAuthBounds, RegistrationsAndAuthorizationsPerNetworkAreLimited) {
  start([](vaxo_mcp::OAuthProxyOptions& o) { o.registrations_per_minute = 3; });
  wait_for_a_fresh_minute();
  struct Case {
    std::string address;
    int status;
  } registrations[] = {
      {"198.51.100.7", 201},       {"198.51.100.8", 201},         {"198.51.100.7", 201},
      {"198.51.100.9", 429},       {"::ffff:198.51.100.10", 429}, {"203.0.113.9", 201},
      {"2001:db8:1:2::1", 201},    {"2001:db8:1:2::2", 201},      {"2001:db8:1:2:ffff::3", 201},
      {"2001:db8:1:2:aaaa::", 429}, {"2001:db8:1:3::1", 201},
  };
  for (const auto& c : registrations) {
    auto [status, id] = register_from(c.address);
    EXPECT_EQ(status, c.status) << c.address;
  }
  const std::string body = Json{{"redirect_uris", {"http://localhost:3000/cb"}}}.dump();
  auto refused = send("10.0.0.1", "POST", "/register", body, {{"x-forwarded-for", "192.0.2.1, 198.51.100.99"}}, true);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_FALSE(refused.header("retry-after").value_or("").empty());
  EXPECT_EQ(send("10.0.0.1", "POST", "/register", body, {{"x-forwarded-for", "198.51.100.99, 192.0.2.1"}}, true).status,
            201);
  EXPECT_EQ(send("10.0.0.2", "POST", "/register", body, {{"x-forwarded-for", "198.51.100.99"}}).status, 201);

  const std::string id = register_from("192.0.2.50").second;
  for (const char* address : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) {
    EXPECT_EQ(authorize_from(address, id).first, 302) << address;
  }
  EXPECT_EQ(authorize_from("198.51.100.4", id).first, 429);
  EXPECT_EQ(authorize_from("203.0.113.4", id).first, 302);
}

// Behind a trusted proxy the caller is the last entry of the X-Forwarded-For list, all its lines
// read as one: a proxy that adds a line of its own (in any letter case) decides, whatever the
// caller wrote on its own line, and an entry that is no address counts as the proxy itself.
// Either way one caller gets the minute's 10 registrations, not one per line it makes up.
TEST_F(OAuthBounds, EveryForwardedForLineCountsAndOnlyAddressesAreCallers) {
  start();
  wait_for_a_fresh_minute();
  const std::string body = Json{{"redirect_uris", {"http://localhost:3000/cb"}}}.dump();
  struct Form {
    const char* what;
    std::string peer;
    std::function<vaxo_web::Headers(int)> headers;
  } forms[] = {
      {"a line of the proxy's own", "127.0.0.1",
       [](int i) {
         return vaxo_web::Headers{{"X-Forwarded-For", "9.8." + std::to_string(i) + ".1"},
                                  {"x-forwarded-for", "127.0.51.1"}};
       }},
      {"an empty line of the proxy's own after the caller's", "127.0.0.1",
       [](int i) {
         return vaxo_web::Headers{{"X-Forwarded-For", "9.7." + std::to_string(i) + ".1"},
                                  {"X-Forwarded-For", "198.51.100.7, 127.0.52.1"},
                                  {"X-Forwarded-For", ""}};
       }},
      {"an entry that is no address", "10.1.2.3",
       [](int i) { return vaxo_web::Headers{{"X-Forwarded-For", "junk" + std::to_string(i)}}; }},
      {"an address followed by one that is none", "10.1.3.3",
       [](int i) { return vaxo_web::Headers{{"X-Forwarded-For", "9.6." + std::to_string(i) + ".1, unknown"}}; }},
  };
  for (const auto& form : forms) {
    int accepted = 0;
    for (int i = 0; i < 15; ++i) {
      accepted += send(form.peer, "POST", "/register", body, form.headers(i), true).status == 201 ? 1 : 0;
    }
    EXPECT_EQ(accepted, 10) << form.what;
  }
}

// The flood of the report, at its rate: thousands of registrations and authorizations in a few
// seconds from 500 addresses of two /24s and from addresses of one /64. The network counts
// refuse all but a few; nothing a user holds makes room for them, so a user of another network
// whose sign-in started before or during the flood reaches the consent page, and its clients
// still authorize.
TEST_F(OAuthBounds, SignInsLiveThroughAFloodFromFewNetworks) {
  start();
  const std::string user_address = "192.0.2.10";
  const auto [registered, user_client] = register_from(user_address);
  ASSERT_EQ(registered, 201);
  const auto [started, before] = authorize_from(user_address, user_client);
  ASSERT_EQ(started, 302);

  std::vector<std::string> flood;
  for (int i = 1; i <= 250; ++i) {
    flood.push_back("198.51.100." + std::to_string(i));
    flood.push_back("203.0.113." + std::to_string(i));
  }
  char v6[64];
  for (int i = 1; i <= 500; ++i) {
    std::snprintf(v6, sizeof v6, "2001:db8:5:6:%x:%x::1", i * 7919 % 65536, i);
    flood.push_back(v6);
  }
  // 5,000 registrations, then 5,000 authorizations, each half from the /24s, half from the /64.
  std::string user_client_during, during;
  int accepted = 0;
  for (int i = 0; i < 2500; ++i) {
    if (i == 1250) user_client_during = register_from(user_address).second;
    accepted += register_from(flood[i % 500]).first == 201 ? 1 : 0;
    accepted += register_from(flood[500 + i % 500]).first == 201 ? 1 : 0;
  }
  // Ten a minute per network (twenty if the flood spans the turn of a minute).
  EXPECT_LE(accepted, 3 * 20);
  ASSERT_FALSE(user_client_during.empty());

  const std::string flood_client = register_from("198.18.0.1").second;
  ASSERT_FALSE(flood_client.empty());
  accepted = 0;
  for (int i = 0; i < 2500; ++i) {
    if (i == 1250) during = authorize_from(user_address, user_client_during).second;
    accepted += authorize_from(flood[i % 500], flood_client).first == 302 ? 1 : 0;
    accepted += authorize_from(flood[500 + i % 500], flood_client).first == 302 ? 1 : 0;
  }
  EXPECT_LE(accepted, 3 * 20);
  ASSERT_FALSE(during.empty());

  EXPECT_EQ(consent_status(before), 200);
  EXPECT_EQ(consent_status(during), 200);
  EXPECT_EQ(authorize_from(user_address, user_client).first, 302);
  EXPECT_EQ(authorize_from(user_address, user_client_during).first, 302);
}

// Without a rate limit the tables decide: a newcomer always gets a place, and in a full table
// the place given up for it is found from the top, in the network holding the most, within it
// its network holding the most, there the entry that expires first. The registration that gives
// its place up goes; every other one stays usable.
TEST_F(OAuthBounds, AFullRegistrationTableMakesRoomFromTheNetworksHoldingTheMost) {
  start([](vaxo_mcp::OAuthProxyOptions& o) {
    o.registrations_per_minute = 0;
    o.max_registrations = 7;
  });
  struct Case {
    std::string address;
    int evicts;  // the index of the registration that gives its place up, or -1
  } cases[] = {
      {"2001:db8:7:1::1", -1}, {"2001:db8:7:1::2", -1}, {"2001:db8:7:1::3", -1},  // one /64
      {"2001:db8:7:2::1", -1},                                                   // its /48 holds 4
      {"2001:db8:8:1::1", -1},                                                   // its /32 holds 5
      {"198.51.100.1", -1},    {"198.51.100.2", -1},                             // full
      // 2001:db8::/32 holds the most, within it 2001:db8:7::/48, there 2001:db8:7:1::/64.
      {"3fff:1:1:1::1", 0},
      {"192.0.2.1", 1},  // the same: 4 of 7, 3 of them in 2001:db8:7::/48, 2 in its first /64
  };
  std::vector<std::string> ids;
  std::set<int> gone;
  for (const auto& c : cases) {
    auto [status, id] = register_from(c.address);
    ASSERT_EQ(status, 201) << c.address;
    ids.push_back(id);
    if (c.evicts >= 0) gone.insert(c.evicts);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(cache->get("vaxo_mcp_oauth:client:" + ids[i]).has_value(), !gone.contains(static_cast<int>(i)))
          << c.address << ": registration " << i;
    }
  }
  EXPECT_EQ(cache->places_held("vaxo_mcp_oauth:held:clients"), 7u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(authorize_from("192.0.2.99", ids[i]).first, gone.contains(static_cast<int>(i)) ? 400 : 302) << i;
  }
}

// The flood of the report: 24 /48s of one /32, from several /64s each, start as many
// authorizations as their networks let them. A /48 and a /32 have a pace of their own (4 and 16
// times a /64's), and in the full table the flood gives up its own places: a fresh /48 of
// another /32 and IPv4 callers still get places, and what callers of other networks held before
// stays. A place used (here denied) is free again.
TEST_F(OAuthBounds, AFloodFromTheSlash48sOfOneSlash32LeavesPlacesForEveryoneElse) {
  start([](vaxo_mcp::OAuthProxyOptions& o) { o.max_pending_authorizations = 100; });
  wait_for_a_fresh_minute();
  const std::string flood_client = register_from("10.9.0.1").second;
  const std::string user_client = register_from("192.0.2.2").second;
  ASSERT_FALSE(flood_client.empty());
  ASSERT_FALSE(user_client.empty());
  std::vector<std::string> held_before;
  for (const char* user : {"192.0.2.10", "3fff:2:1:1::1"}) {
    auto [status, txn] = authorize_from(user, user_client);
    ASSERT_EQ(status, 302) << user;
    held_before.push_back(txn);
  }
  char address[64];
  int accepted = 0;
  std::vector<int> per_slash48;
  for (int site = 0; site < 24; ++site) {
    int taken = 0;
    for (int net = 0; net < 5; ++net) {
      std::snprintf(address, sizeof address, "3fff:0:%x:%x::1", site + 1, net + 1);
      for (int k = 0; k < 10; ++k) taken += authorize_from(address, flood_client).first == 302 ? 1 : 0;
    }
    per_slash48.push_back(taken);
    accepted += taken;
  }
  EXPECT_EQ(per_slash48.front(), 40);  // a /48's minute
  EXPECT_EQ(accepted, 160);            // the /32's
  EXPECT_EQ(per_slash48.back(), 0);
  EXPECT_EQ(cache->places_held("vaxo_mcp_oauth:held:pending"), 100u);

  for (const char* fresh : {"3fff:1:1:1::1", "3fff:1:1:2::1", "198.51.100.7", "::ffff:203.0.113.9"}) {
    auto [status, txn] = authorize_from(fresh, user_client);
    EXPECT_EQ(status, 302) << fresh;
    EXPECT_EQ(consent_status(txn), 200) << fresh;
  }
  for (const auto& txn : held_before) EXPECT_EQ(consent_status(txn), 200);

  // Denied: its place is free again, and nothing gives one up for the next.
  const std::string& txn = held_before.front();
  auto page = send("192.0.2.10", "GET", "/consent?txn_id=" + txn);
  const std::string cookie(page.header("set-cookie").value_or(""));
  const std::string csrf = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  QueryParams form;
  form.add("txn_id", txn);
  form.add("csrf_token", csrf);
  form.add("action", "deny");
  auto denied = send("192.0.2.10", "POST", "/consent/submit", form.encode(),
                     {{"cookie", "vaxo_mcp_consent=" + csrf}, {"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(denied.status, 302) << denied.body;
  EXPECT_EQ(cache->places_held("vaxo_mcp_oauth:held:pending"), 99u);
  EXPECT_EQ(consent_status(held_before.back()), 200);
}

}  // namespace
