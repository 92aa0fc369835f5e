// UTF-8 checking and repair, and percent-decoding.
#include <gtest/gtest.h>

#include "vaxo_core/text.h"

namespace {

using vaxo_core::is_valid_utf8;
using vaxo_core::repair_utf8;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndRepairAgree) {
  struct Case {
    std::string input;
    bool valid;
    std::string repaired;
  };
  const Case cases[] = {
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9", false, "caf" + kFffd},                         // Latin-1 byte
      {"\xE2\x82", false, kFffd},                                // truncated: one maximal subpart
      {"\xE2\x82x", false, kFffd + "x"},
      {"\xC0\xAF", false, kFffd + kFffd},                        // overlong "/"
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},            // surrogate U+D800
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98", false, kFffd},
      {"a\x80" "b", false, "a" + kFffd + "b"},                     // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(repair_utf8(c.input), c.repaired) << c.input;
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.input))) << c.input;
  }
  EXPECT_EQ(vaxo_core::utf8_sequence_length("\xE2\x82\xAC", 0), 3u);
  EXPECT_EQ(vaxo_core::utf8_sequence_length("\xE2\x82", 0), 0u);
}

TEST(PercentDecode, EscapesPlusAndMalformedEscapes) {
  EXPECT_EQ(vaxo_core::percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(vaxo_core::percent_decode("a+b"), "a+b");
  EXPECT_EQ(vaxo_core::percent_decode("a+b", true), "a b");
  EXPECT_EQ(vaxo_core::percent_decode("100%"), "100%");
  EXPECT_EQ(vaxo_core::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(vaxo_core::percent_decode("%c3%A9"), "\xC3\xA9");
}

}  // namespace
