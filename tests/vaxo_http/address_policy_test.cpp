// The address policy of calls whose address comes from outside: the class of every spelling of
// an address, the setting's class names, and the check a call makes on each address it would
// connect to (refused ones are never connected to, on any hop, nor through a kept connection).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/refused_addresses.h"
#include "vaxo_core/config_service.h"
#include "vaxo_http/address_policy.h"
#include "vaxo_http/client.h"

namespace vaxo_http {
namespace {

using vaxo_test::FakeResponse;
using vaxo_test::FakeServer;

constexpr AddressClass kPublic = AddressClass::public_address;
constexpr AddressClass kPrivate = AddressClass::private_range;
constexpr AddressClass kLoopback = AddressClass::loopback;
constexpr AddressClass kLinkLocal = AddressClass::link_local;
constexpr AddressClass kMetadata = AddressClass::metadata;
constexpr AddressClass kReserved = AddressClass::reserved;
constexpr AddressClass kUnplaced = AddressClass::unplaced_ipv4;

TEST(AddressPolicyTest, EverySpellingOfAnAddressHasTheAddressesClass) {
  const struct {
    const char* host;
    std::optional<AddressClass> expected;
  } cases[] = {
      // The metadata address, however it is written.
      {"169.254.169.254", kMetadata},
      {"[::ffff:169.254.169.254]", kMetadata},
      {"::ffff:a9fe:a9fe", kMetadata},
      {"[::169.254.169.254]", kMetadata},
      {"[64:ff9b::a9fe:a9fe]", kMetadata},
      {"2852039166", kMetadata},
      {"0xA9FEA9FE", kMetadata},
      {"0xa9.0xfe.0xa9.0xfe", kMetadata},
      {"0251.0376.0251.0376", kMetadata},
      {"169.254.43518", kMetadata},
      {"169.16689662", kMetadata},
      {"169.254.169.254.", kMetadata},
      {"[fd00:ec2::254]", kMetadata},
      {"100.100.100.200", kMetadata},
      {"169.254.170.2", kMetadata},
      // This host.
      {"127.0.0.1", kLoopback},
      {"127.1", kLoopback},
      {"0177.0.0.1", kLoopback},
      {"0x7f000001", kLoopback},
      {"2130706433", kLoopback},
      {"0", kLoopback},
      {"0.0.0.0", kLoopback},
      {"[::1]", kLoopback},
      {"[::]", kLoopback},
      {"[::127.0.0.1]", kLoopback},
      {"[::ffff:127.0.0.1]", kLoopback},
      {"[0:0:0:0:0:ffff:7f00:1]", kLoopback},
      {"[64:ff9b::7f00:1]", kLoopback},
      // Private and link-local ranges.
      {"10.1.2.3", kPrivate},
      {"012.1.2.3", kPrivate},
      {"167838211", kPrivate},
      {"172.31.255.255", kPrivate},
      {"192.168.0.1", kPrivate},
      {"100.64.0.1", kPrivate},
      {"[fd12:3456::1]", kPrivate},
      {"[::ffff:10.0.0.1]", kPrivate},
      {"169.254.10.10", kLinkLocal},
      {"[fe80::1%25eth0]", kLinkLocal},
      {"fe80::1%eth0", kLinkLocal},
      // Every IPv6 form that places an IPv4 address is of that address's class: translated,
      // 6to4, and Teredo's client address (inverted).
      {"[::ffff:0:169.254.169.254]", kMetadata},
      {"[::ffff:0:a9fe:a9fe]", kMetadata},
      {"[2002:a9fe:a9fe::1]", kMetadata},
      {"[2002:a9fe:a9fe:1234:5678:9abc:def0:1]", kMetadata},
      {"[2001:0:4136:e378:8000:63bf:5601:5601]", kMetadata},
      {"[::ffff:0:127.0.0.1]", kLoopback},
      {"[2002:7f00:1::]", kLoopback},
      {"[2001:0:4136:e378:8000:63bf:80ff:fffe]", kLoopback},
      {"[::ffff:0:10.0.0.1]", kPrivate},
      {"[64:ff9b::a00:1]", kPrivate},
      {"[2002:c0a8:101::1]", kPrivate},
      {"[2001:0:4136:e378:8000:63bf:f5ff:fffe]", kPrivate},  // 10.0.0.1
      {"[64:ff9b::5db8:d822]", kPublic},
      {"[2002:5db8:d822::1]", kPublic},
      {"[2001:0:4136:e378:8000:63bf:a247:27dd]", kPublic},  // 93.184.216.34
      // ISATAP interface ids (0000:5efe or 0200:5efe, the u and g bits as they may be) under a
      // public prefix are of the node's class; under another prefix that prefix's class stands,
      // but a metadata node is metadata under any.
      {"[2001:470:1f0b::5efe:a9fe:a9fe]", kMetadata},
      {"[2001:470:1f0b:9:200:5efe:169.254.169.254]", kMetadata},
      {"[2600::100:5efe:7f00:1]", kLoopback},
      {"[2600::300:5efe:a00:1]", kPrivate},
      {"[2600::200:5efe:a9fe:1]", kLinkLocal},
      {"[2600::5efe:c000:201]", kReserved},
      {"[2600::200:5efe:5db8:d822]", kPublic},
      {"[2002:5db8:d822:1:200:5efe:a9fe:a9fe]", kMetadata},
      {"[fe80::200:5efe:a9fe:a9fe]", kMetadata},
      {"[fe80::200:5efe:5db8:d822]", kLinkLocal},
      {"[fd12:3456::5efe:7f00:1]", kPrivate},
      {"[2600::400:5efe:a9fe:a9fe]", kPublic},  // not an ISATAP id
      {"[2600::5eff:a9fe:a9fe]", kPublic},
      // The local-use translation prefix places its IPv4 address by a layout the address does
      // not tell: every address in it, whatever any layout would read, in any spelling.
      {"[64:ff9b:1::a9fe:a9fe]", kUnplaced},
      {"[64:ff9b:1::169.254.169.254]", kUnplaced},
      {"[0064:FF9B:0001:0000:0000:0000:A9FE:A9FE]", kUnplaced},
      {"[64:ff9b:1:a9fe:a9:fe00::]", kUnplaced},
      {"[64:ff9b:1::7f00:1]", kUnplaced},
      {"[64:ff9b:1::a00:1]", kUnplaced},
      {"[64:ff9b:1::5db8:d822]", kUnplaced},
      {"[64:ff9b:1:ffff:ffff:ffff:ffff:ffff]", kUnplaced},
      {"[64:ff9b:2::a9fe:a9fe]", kReserved},  // outside both translation prefixes
      // Blocks that are not globally reachable, never opened: IPv4 ones in every form.
      {"0.1.2.3", kReserved},
      {"0.255.255.255", kReserved},
      {"240.0.0.1", kReserved},
      {"255.255.255.255", kReserved},
      {"192.0.0.1", kReserved},
      {"192.0.0.170", kReserved},
      {"192.0.2.1", kReserved},
      {"198.18.0.1", kReserved},
      {"198.19.255.255", kReserved},
      {"198.51.100.7", kReserved},
      {"203.0.113.9", kReserved},
      {"192.88.99.1", kReserved},
      {"224.0.0.1", kReserved},
      {"239.255.255.255", kReserved},
      {"[::ffff:198.18.0.1]", kReserved},
      {"[::ffff:0:192.0.2.1]", kReserved},
      {"[::203.0.113.9]", kReserved},
      {"[::0.0.0.2]", kReserved},
      {"[64:ff9b::f000:1]", kReserved},
      {"[2002:c000:201::1]", kReserved},
      {"[2001:0:4136:e378:8000:63bf:fff:fffe]", kReserved},  // 240.0.0.1
      {"[2001:db8::1]", kReserved},
      {"[3fff::1]", kReserved},
      {"[2001:2::1]", kReserved},
      {"[2001:10::1]", kReserved},
      {"[100::1]", kReserved},
      {"[fec0::1]", kReserved},
      {"[ff02::1]", kReserved},
      {"[5f00::1]", kReserved},
      {"[::1:0:0:0]", kReserved},
      {"[64:ff9b:0:1::1]", kReserved},
      {"[4000::1]", kReserved},
      // Public addresses.
      {"93.184.216.34", kPublic},
      {"172.32.0.1", kPublic},
      {"198.20.0.1", kPublic},
      {"192.0.3.1", kPublic},
      {"192.0.0.9", kPublic},   // the port control and TURN anycast addresses
      {"192.0.0.10", kPublic},
      {"1.0.0.0", kPublic},
      {"223.255.255.255", kPublic},
      {"[2606:2800:220:1::1]", kPublic},
      {"[2001:1::1]", kPublic},     // anycast blocks of the IETF's assignments that are reachable
      {"[2001:4:112::1]", kPublic},
      {"[2001:20::1]", kPublic},
      {"[2620:4f:8000::1]", kPublic},
      {"08.1.2.3", std::nullopt},  // not octal: a name to resolve, checked then
      // Names and text that is no address: resolved (and checked) when connecting.
      {"example.com", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"4294967296", std::nullopt},
      {"0xg1", std::nullopt},
      {"", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_address(c.host), c.expected) << c.host;
}

TEST(AddressPolicyTest, SettingNamesTheClassesBesidesPublicOnes) {
  const AddressPolicy none = AddressPolicy::parse("none");
  const AddressPolicy wide = AddressPolicy::parse(" Private, LOOPBACK ,link-local");
  for (const char* address : {"93.184.216.34", "2606:2800:220:1::1"}) {
    EXPECT_TRUE(none.allows(address)) << address;
    EXPECT_TRUE(wide.allows(address)) << address;
  }
  for (const char* address : {"10.0.0.1", "127.1", "[::127.0.0.1]", "169.254.1.1", "169.254.169.254", "2852039166"})
    EXPECT_FALSE(none.allows(address)) << address;
  for (const char* address : {"10.0.0.1", "127.1", "[::127.0.0.1]", "169.254.1.1"}) EXPECT_TRUE(wide.allows(address));
  // Metadata addresses stay refused inside allowed ranges unless named.
  for (const char* address : {"169.254.169.254", "[::ffff:169.254.169.254]", "0xA9FEA9FE", "100.100.100.200"})
    EXPECT_FALSE(wide.allows(address)) << address;
  EXPECT_TRUE(AddressPolicy::parse("metadata").allows("169.254.169.254"));
  EXPECT_FALSE(AddressPolicy::parse("").allows("10.0.0.1"));
  EXPECT_FALSE(none.allows("example.com"));  // a name is decided on its resolved addresses

  // A misspelt class allows public addresses only, and says which name it did not know.
  std::vector<std::string> unknown;
  const AddressPolicy typo = AddressPolicy::parse("private,lopback", &unknown);
  EXPECT_FALSE(typo.allows("10.0.0.1"));
  EXPECT_EQ(unknown, std::vector<std::string>{"lopback"});

  vaxo_core::ConfigService config;
  EXPECT_FALSE(followed_address_policy(config).allows("10.0.0.1"));  // the default: public only
  config.set_override(std::string(kFollowAllowedAddressesSetting), "loopback");
  EXPECT_TRUE(followed_address_policy(config).allows("127.0.0.1"));
}

// What each class name opens: `private` its own ranges and nothing more; no list, the widest
// either, opens reserved or unplaced-ipv4 addresses, and a list naming either opens nothing.
TEST(AddressPolicyTest, PrivateOpensItsRangesAndNoListOpensReservedOrUnplacedAddresses) {
  const AddressPolicy with_private = AddressPolicy::parse("private");
  const AddressPolicy widest = AddressPolicy::parse("private,loopback,link-local,metadata");
  const struct {
    AddressClass c;
    bool with_private, widest;
  } classes[] = {
      {kPublic, true, true},     {kPrivate, true, true},   {kLoopback, false, true},  {kLinkLocal, false, true},
      {kMetadata, false, true},  {kReserved, false, false}, {kUnplaced, false, false},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(address_class_name(c.c));
    EXPECT_EQ(with_private.allows(c.c), c.with_private);
    EXPECT_EQ(widest.allows(c.c), c.widest);
  }
  for (const auto& form : vaxo_test::kRefusedWithPrivateAllowed) {
    SCOPED_TRACE(form.host);
    const auto c = classify_address(form.host);
    ASSERT_TRUE(c);
    EXPECT_STREQ(address_class_name(*c), form.refused_as);
    EXPECT_FALSE(with_private.allows(form.host));
    EXPECT_EQ(widest.allows(form.host), *c == kMetadata);
  }
  for (const char* host : vaxo_test::kPrivateForms) {
    EXPECT_EQ(classify_address(host), kPrivate) << host;
    EXPECT_TRUE(with_private.allows(host)) << host;
  }
  for (const char* list : {"private,reserved", "private, Unplaced-IPv4", "private,public"}) {
    std::vector<std::string> unknown;
    EXPECT_FALSE(AddressPolicy::parse(list, &unknown).allows("10.0.0.1")) << list;
    EXPECT_EQ(unknown.size(), 1u) << list;
  }
}

class AddressPolicyCallTest : public ::testing::Test {
 protected:
  Response get(const std::string& url, std::optional<AddressPolicy> policy, bool follow = false) {
    Request request;
    request.url = url;
    request.address_policy = policy;
    request.follow_redirects = follow;
    request.timeout = std::chrono::seconds(5);
    return client_.request(request);
  }
  std::string port() const { return std::to_string(server_.port()); }

  FakeServer server_;
  Client client_;
};

// Each spelling reaches the address it stands for: refused before any connection is opened, so
// nothing reaches the loopback server (nor any other address).
TEST_F(AddressPolicyCallTest, RefusedAddressesAreNeverConnectedTo) {
  server_.on("GET", "/", FakeResponse::text("reached"));
  const std::string p = port();
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + p + "/",         "http://127.1:" + p + "/",
      "http://2130706433:" + p + "/",        "http://0x7f.1:" + p + "/",
      "http://localhost:" + p + "/",         "http://[::ffff:127.0.0.1]:" + p + "/",
      "http://[::127.0.0.1]:" + p + "/",     "http://169.254.169.254/latest/meta-data/",
      "http://[::ffff:169.254.169.254]/",    "http://2852039166/",
      "http://0251.0376.0251.0376/",         "http://10.1.2.3:8080/",
      "http://[64:ff9b:1::a9fe:a9fe]/",      "http://[::ffff:0:a9fe:a9fe]/",
      "http://[2002:a9fe:a9fe::1]/",         "http://[2001:0:4136:e378:8000:63bf:5601:5601]/",
      "http://198.18.0.1/",                  "http://240.0.0.1/",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    try {
      get(url, AddressPolicy::parse("none"));
      ADD_FAILURE() << "no error";
    } catch (const AddressRefusedError& e) {
      EXPECT_NE(std::string(e.what()).find("which this call may not reach"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(server_.requests().empty());

  // Allowed by the policy (or with none), the same spellings reach the server.
  EXPECT_EQ(get("http://127.1:" + p + "/", AddressPolicy::parse("loopback")).body, "reached");
  EXPECT_EQ(get("http://localhost:" + p + "/", AddressPolicy::parse("loopback")).body, "reached");
  EXPECT_EQ(get(server_.url("/"), std::nullopt).body, "reached");
  // Metadata addresses are refused even where loopback and link-local are allowed.
  EXPECT_THROW(get("http://169.254.169.254/", AddressPolicy::parse("loopback,link-local,private")), AddressRefusedError);
}

// A followed redirect is checked on its hop, and a checked call never rides on a connection that
// an unchecked call left open.
TEST_F(AddressPolicyCallTest, EveryHopAndEveryConnectionIsChecked) {
  server_.on("GET", "/to-metadata", FakeResponse::redirect("http://169.254.169.254/latest/meta-data/iam/"));
  server_.on("GET", "/to-self", FakeResponse::redirect("/done"));
  server_.on("GET", "/done", FakeResponse::text("done"));
  EXPECT_THROW(get(server_.url("/to-metadata"), AddressPolicy::parse("loopback"), true), AddressRefusedError);
  EXPECT_EQ(get(server_.url("/to-self"), AddressPolicy::parse("loopback"), true).body, "done");

  // An unchecked call keeps its connection to the server alive on this thread ...
  EXPECT_EQ(get(server_.url("/done"), std::nullopt).body, "done");
  const std::size_t before = server_.requests().size();
  // ... which a checked call to the same place does not use.
  EXPECT_THROW(get(server_.url("/done"), AddressPolicy::parse("none")), AddressRefusedError);
  EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
}  // namespace vaxo_http
