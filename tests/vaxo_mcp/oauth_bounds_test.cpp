// What the OAuth proxy keeps for callers it does not know yet (registrations, pending
// authorizations) is bounded and counted per network, so that a flood from a few networks
// neither fills it nor pushes out what a user holds. Every test runs two processes (two proxies
// on one cache, Redis when the test services run), sending their requests in turn.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

TEST(ClientNetwork, AddressesCountInTheirSlash24OrSlash64AndSlash48) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"198.51.100.7", {"198.51.100.0/24"}},
      {"198.51.100.250:5000", {"198.51.100.0/24"}},
      {"::ffff:198.51.100.9", {"198.51.100.0/24"}},
      {"[::ffff:198.51.100.9]:80", {"198.51.100.0/24"}},
      {"2001:db8:1:2:3:4:5:6", {"2001:db8:1:2::/64", "2001:db8:1::/48"}},
      {"[2001:DB8:1:2::9]:443", {"2001:db8:1:2::/64", "2001:db8:1::/48"}},
      {"2001:db8:1:3::1", {"2001:db8:1:3::/64", "2001:db8:1::/48"}},
      {"2001:db8:2:3::1", {"2001:db8:2:3::/64", "2001:db8:2::/48"}},
      {"fe80::1%eth0", {"fe80::/64", "fe80::/48"}},
      {"::1", {"::/64", "::/48"}},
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

// Without a rate limit, the table bounds decide: a network may hold no more registrations than
// the room the table has left, so the one holding the most is refused first and a network that
// holds none gets in while there is room. Nothing is dropped to make room, and a refused
// registration keeps nothing.
TEST_F(OAuthBounds, RegistrationsAreBoundedPerNetwork) {
  start([](vaxo_mcp::OAuthProxyOptions& o) {
    o.registrations_per_minute = 0;
    o.max_registrations = 6;
  });
  struct Case {
    std::string address;
    int status;
  } cases[] = {
      {"198.51.100.1", 201}, {"198.51.100.2", 201}, {"198.51.100.3", 201},
      {"198.51.100.4", 429},  // 3 held, 3 places left
      {"192.0.2.1", 201},     // another network: in
      {"203.0.113.1", 201},   {"203.0.113.2", 429},  // 1 held, 1 place left
      {"192.0.2.2", 429},     // its network holds one too
      {"2001:db8::1", 201},   // holds none: the last place
      {"2001:db8:1::1", 429}, // full
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    auto [status, id] = register_from(c.address);
    EXPECT_EQ(status, c.status) << c.address;
    if (!id.empty()) kept.push_back(id);
  }
  EXPECT_EQ(cache->expiring_set_size("vaxo_mcp_oauth:held:clients"), kept.size());
  for (const auto& id : kept) EXPECT_EQ(authorize_from("192.0.2.99", id).first, 302) << id;
}

// An IPv6 site is counted in its /48 as well as in each /64: its /64s holding nothing do not
// let it hold more than the room the table has left.
TEST_F(OAuthBounds, RegistrationsAreBoundedPerSite) {
  start([](vaxo_mcp::OAuthProxyOptions& o) {
    o.registrations_per_minute = 0;
    o.max_registrations = 8;
  });
  struct Case {
    std::string address;
    int status;
  } cases[] = {
      {"2001:db8:7:1::1", 201}, {"2001:db8:7:2::1", 201}, {"2001:db8:7:3::1", 201}, {"2001:db8:7:4::1", 201},
      {"2001:db8:7:5::1", 429},  // the /48 holds 4, 4 places left
      {"2001:db8:8:1::1", 201},  // another site
      {"198.51.100.1", 201},     // IPv4
      {"2001:db8:7:6::1", 429},  // 2 places left: the site still holds the most
      {"192.0.2.1", 201},
  };
  for (const auto& c : cases) EXPECT_EQ(register_from(c.address).first, c.status) << c.address;
}

// Pending authorizations are bounded the same way, per network, and within a client per
// network: a network may hold no more of a client's than the room the client has left, and one
// holding none of them gets in while the table has room. Each lives its whole lifetime: none is
// dropped for a newer one. One that is used gives its place back.
TEST_F(OAuthBounds, PendingAuthorizationsAreBoundedPerNetworkAndClient) {
  start([](vaxo_mcp::OAuthProxyOptions& o) {
    o.registrations_per_minute = 0;
    o.max_pending_authorizations = 7;
  });
  const std::string user = register_from("192.0.2.1").second;
  const std::string flooder = register_from("198.51.100.1").second;
  const std::string other = register_from("198.51.100.2").second;
  const std::string fresh = register_from("198.51.100.3").second;
  struct Case {
    const std::string* client;
    std::string address;
    int status;
  } cases[] = {
      {&user, "192.0.2.1", 302},
      {&flooder, "198.51.100.1", 302}, {&flooder, "198.51.100.2", 302},
      {&flooder, "198.51.100.3", 429},  // its network holds 2 of the client's, the client 2 places left
      {&flooder, "10.0.1.1", 302},      // a network holding none of them
      {&flooder, "10.0.2.1", 302},      // the client's room is used up, not for a network holding none
      {&flooder, "10.0.2.2", 429},      // but for one holding one
      {&user, "192.0.2.1", 429},        // one of the client's held, one place left for it
      {&other, "10.0.3.1", 302},
  };
  std::vector<std::string> pending;
  for (const auto& c : cases) {
    auto [status, txn] = authorize_from(c.address, *c.client);
    EXPECT_EQ(status, c.status) << c.address;
    if (!txn.empty()) pending.push_back(txn);
  }
  ASSERT_EQ(pending.size(), 6u);
  for (const auto& txn : pending) EXPECT_EQ(consent_status(txn), 200);

  // A new client from a new network takes the last place; then the table is full.
  EXPECT_EQ(authorize_from("10.0.4.1", fresh).first, 302);
  EXPECT_EQ(authorize_from("10.0.5.1", register_from("10.0.5.1").second).first, 429);
  for (const auto& txn : pending) EXPECT_EQ(consent_status(txn), 200);

  // Denied: its place is free again.
  auto page = send("192.0.2.1", "GET", "/consent?txn_id=" + pending.front());
  const std::string cookie(page.header("set-cookie").value_or(""));
  const std::string csrf = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  QueryParams form;
  form.add("txn_id", pending.front());
  form.add("csrf_token", csrf);
  form.add("action", "deny");
  auto denied = send("192.0.2.1", "POST", "/consent/submit", form.encode(),
                     {{"cookie", "vaxo_mcp_consent=" + csrf}, {"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(denied.status, 302) << denied.body;
  EXPECT_EQ(cache->expiring_set_size("vaxo_mcp_oauth:held:pending"), 6u);
  EXPECT_EQ(authorize_from("10.0.6.1", register_from("10.0.6.1").second).first, 302);
}

// The flood of the report: 600 /64s of one IPv6 /48 start 10 authorizations each (their
// minute's allowance), naming clients of their own. Counted in its /48 as well, the site holds
// no more than the room the table has left, half of it, and other sites and IPv4 callers still
// get places, also for the clients the flood names.
TEST_F(OAuthBounds, AFloodFromTheSlash64sOfOneSiteLeavesOthersIn) {
  start();
  std::vector<std::string> flood_clients;
  for (int i = 0; i < 6; ++i) flood_clients.push_back(register_from("10.9." + std::to_string(i) + ".1").second);
  const std::string bystander = register_from("192.0.2.2").second;
  char address[64];
  int accepted = 0;
  for (int i = 0; i < 600; ++i) {
    std::snprintf(address, sizeof address, "2001:db8:5:%x::%x", i, i + 1);
    for (int k = 0; k < 10; ++k) accepted += authorize_from(address, flood_clients[i % 6]).first == 302 ? 1 : 0;
  }
  EXPECT_EQ(accepted, 2500);  // the /48 holds as much as the room left
  EXPECT_EQ(authorize_from("2001:db8:5:ffff::1", flood_clients[0]).first, 429);  // the same site
  for (const char* other : {"2001:db8:6:1::1", "2001:db8:6:2::1", "198.51.100.7", "::ffff:203.0.113.9"}) {
    EXPECT_EQ(authorize_from(other, flood_clients[0]).first, 302) << other;
    EXPECT_EQ(authorize_from(other, bystander).first, 302) << other;
  }
  EXPECT_EQ(cache->expiring_set_size("vaxo_mcp_oauth:held:pending"), 2508u);
}

// The flood of the report: 300 networks each start 10 authorizations (their minute's
// allowance) naming one client. Within the client the networks holding the most are refused
// first, so users of the client from networks holding none of its authorizations still get in,
// and other clients' users too.
TEST_F(OAuthBounds, AFloodNamingOneClientLeavesItsOtherUsersIn) {
  start();
  wait_for_a_fresh_minute();
  const std::string target = register_from("192.0.2.1").second;
  const std::string bystander = register_from("192.0.2.2").second;
  ASSERT_FALSE(target.empty());
  ASSERT_FALSE(bystander.empty());
  auto network = [](int i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"; };
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    for (int k = 0; k < 10; ++k) accepted += authorize_from(network(i), target).first == 302 ? 1 : 0;
  }
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 3000);                             // some of the flood was refused
  EXPECT_EQ(authorize_from(network(0), target).first, 429);  // a network holding the most of it
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(authorize_from("172.16." + std::to_string(i) + ".1", target).first, 302) << i;
  }
  EXPECT_EQ(authorize_from("172.17.0.1", bystander).first, 302);
  EXPECT_LE(cache->expiring_set_size("vaxo_mcp_oauth:held:pending"), 5000u);
}

}  // namespace
