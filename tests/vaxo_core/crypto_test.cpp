#include "vaxo_core/crypto.h"

#include <gtest/gtest.h>

#include <set>

using namespace vaxo_core;

TEST(Crypto, Base64KnownVectors) {
  struct Case { std::string plain, std, url; };
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {"f", "Zg==", "Zg"},
                                         {"fo", "Zm8=", "Zm8"},
                                         {"foo", "Zm9v", "Zm9v"},
                                         {"foob", "Zm9vYg==", "Zm9vYg"},
                                         {"\xfb\xff\xfe", "+//+", "-__-"}}) {
    EXPECT_EQ(base64_encode(c.plain), c.std);
    EXPECT_EQ(base64url_encode(c.plain), c.url);
    EXPECT_EQ(base64_decode(c.std), c.plain);
    EXPECT_EQ(base64url_decode(c.url), c.plain);
  }
  EXPECT_EQ(base64url_encode("f", true), "Zg==");
  EXPECT_EQ(base64url_decode("Zg=="), "f");
}

TEST(Crypto, Base64RejectsMalformedText) {
  for (std::string bad : {"Z", "Zg=", "Zh==", "Zm9v!", "Zm+v"}) {
    EXPECT_THROW(base64url_decode(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(base64_decode("Zm-v"), std::invalid_argument);
}

TEST(Crypto, DigestsAndHmacMatchPublishedVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha512_hex("abc").substr(0, 32), "ddaf35a193617abacc417349ae204131");
  // RFC 4231, test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, RandomValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid4();
    EXPECT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(random_token(32).size(), 43u);
  EXPECT_EQ(random_bytes(7).size(), 7u);
}

TEST(Crypto, ConstantTimeComparison) {
  using namespace std::string_literals;
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"abc", "abc", true},       {"abc", "abd", false},         {"abc", "ab", false},
      {"ab", "abc", false},       {"", "", true},                {"", "a", false},
      {"a\0b"s, "a\0c"s, false}, {"a\0b"s, "a\0b"s, true},     {std::string(1000, 'k'), std::string(1000, 'k'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.a + "' vs '" + c.b + "'");
    EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal);
  }

  const std::vector<std::string> secrets{"first-secret", "second-secret"};
  EXPECT_TRUE(constant_time_contains("first-secret", secrets));
  EXPECT_TRUE(constant_time_contains("second-secret", secrets));  // every entry is looked at
  for (const char* miss : {"first-secre", "first-secret ", "FIRST-SECRET", "second", ""})
    EXPECT_FALSE(constant_time_contains(miss, secrets)) << miss;
  EXPECT_FALSE(constant_time_contains("", std::vector<std::string>{""}));
  EXPECT_FALSE(constant_time_contains("first-secret", {}));
}
