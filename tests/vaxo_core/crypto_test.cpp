#include "vaxo_core/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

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
  // Each kind of fault is named.
  const struct {
    const char* text;
    const char* message;
  } faults[] = {{"Zg=", "Invalid base64 padding"},
                {"Zm9vY", "Invalid base64 length"},
                {"Zm 9", "Invalid base64 character"},
                {"Zg=v", "Invalid base64 character"},
                {"Zh", "Invalid base64 trailing bits"}};
  for (const auto& f : faults) {
    try {
      base64_decode(f.text);
      ADD_FAILURE() << f.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), f.message) << f.text;
    }
  }
}

// The reader takes what libsodium's strict reader takes, and refuses what it refuses: every
// ASCII byte at each place of texts of each length, in both alphabets, against libsodium. A
// byte above 127 is no digit (libsodium 1.0.18 widens it with its sign and reads some as digits).
TEST(Crypto, Base64ReadsAsLibsodiumReads) {
  const auto sodium_reading = [](const std::string& text, int variant) -> std::optional<std::string> {
    std::string out(text.size(), '\0');
    std::size_t size = 0;
    const char* end = nullptr;
    if (text.size() % 4 == 1) return std::nullopt;
    const int failed = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                                         text.size(), nullptr, &size, &end, variant);
    if (failed != 0 || end != text.data() + text.size()) return std::nullopt;
    out.resize(size);
    return out;
  };
  const auto our_reading = [](const std::string& text, bool url) -> std::optional<std::string> {
    try {
      return url ? base64url_decode(text) : base64_decode(text);
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  };
  for (const std::string base : {"Zm9vYmFy", "QUJD", "-_8", "+/8", "Zg"}) {
    for (std::size_t place = 0; place < base.size(); ++place) {
      for (int b = 0; b < 256; ++b) {
        if (b == '=') continue;  // pads are read before either reader
        std::string text = base;
        text[place] = static_cast<char>(b);
        SCOPED_TRACE(::testing::Message() << base << " place " << place << " byte " << b);
        if (b > 127) {
          EXPECT_EQ(our_reading(text, true), std::nullopt);
          EXPECT_EQ(our_reading(text, false), std::nullopt);
          continue;
        }
        EXPECT_EQ(our_reading(text, true), sodium_reading(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
        EXPECT_EQ(our_reading(text, false), sodium_reading(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING));
      }
    }
  }
}

// Every length of bytes (all 256 values among them) and a large text: each form decodes back,
// the URL-safe one written piece by piece equals the whole, and the lenient reading reads every
// form, MIME-wrapped ones too.
TEST(Crypto, Base64RoundTrips) {
  std::vector<std::string> inputs;
  for (std::size_t n = 0; n <= 9; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(0xFF - 37 * i));
    inputs.push_back(bytes);
  }
  std::string all;
  for (int round = 0; round < 400; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b ^ round));
  inputs.push_back(all);
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(bytes.size());
    const std::string standard = base64_encode(bytes);
    const std::string url = base64url_encode(bytes);
    const std::string url_padded = base64url_encode(bytes, true);
    EXPECT_EQ(standard.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(url_padded.size(), standard.size());
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(base64_decode(standard), bytes);
    EXPECT_EQ(base64url_decode(url), bytes);
    EXPECT_EQ(base64url_decode(url_padded), bytes);
    std::string pieces;
    for (std::size_t at = 0; at < bytes.size(); at += 3 * 1000)
      base64url_append(pieces, std::string_view(bytes).substr(at, 3 * 1000), true);
    EXPECT_EQ(pieces, url_padded);
    std::string mime;
    for (std::size_t at = 0; at < standard.size(); at += 76) mime += standard.substr(at, 76) + "\r\n";
    for (const std::string& form : {standard, url, url_padded, mime})
      EXPECT_EQ(base64_decode_lenient(form), bytes) << form.substr(0, 80);
  }
}

TEST(Crypto, Base64LenientReadings) {
  const struct {
    const char* name;
    std::string text;
    bool pads_required;
    std::optional<std::string> bytes;
  } cases[] = {
      {"either alphabet, mixed", "+/-_", false, "\xfb\xff\xbf"},
      {"blanks and line breaks skipped", " Zm9v\r\n YmFy\n", false, "foobar"},
      {"other characters skipped", "Zm9v*YmFy!", false, "foobar"},
      {"pads optional", "Zm9vYg", false, "foob"},
      {"pads required and missing", "Zm9vYg", true, std::nullopt},
      {"pads required and given", "Zm9vYg==", true, "foob"},
      {"unused bits ignored", "Zh==", true, "f"},
      {"ends at the first padded group", "Zg==Zm9v", false, "f"},
      {"one pad completes three digits", "Zm8=Zm9v", true, "fo"},
      {"a pad before two digits ignored", "Z=g==", true, "f"},
      {"a single digit over refused", "Zm9vY", false, std::nullopt},
      {"empty", "", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.text, c.pads_required), c.bytes) << c.name;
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
