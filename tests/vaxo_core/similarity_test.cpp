// The Ratcliff-Obershelp ratio: block choice and its tie-breaks, the popular code points of long
// second texts, exact threshold values, and Unicode lower-casing on code points.
#include <gtest/gtest.h>

#include <string>

#include "vaxo_core/similarity.h"

namespace {

using vaxo_core::sequence_ratio;
using vaxo_core::text_similarity;

TEST(SequenceRatio, MatchesHandComputedValues) {
  const std::u32string x199(199, U'x');
  const std::u32string x200(200, U'x');
  struct Case {
    std::u32string a;
    std::u32string b;
    double ratio;
    const char* why;
  };
  const Case cases[] = {
      {U"", U"", 1.0, "two empty texts"},
      {U"", U"abc", 0.0, "one empty text"},
      {U"abc", U"abc", 1.0, "equal texts"},
      // The earliest longest block in a decides what is left to match: not symmetric.
      {U"abbaa", U"baccaab", 1.0 / 3.0, "ab first, then nothing left of it"},
      {U"baccaab", U"abbaa", 0.5, "reversed: ba, then a and b"},
      {U"abcdefghij", U"abcklmnopq", 0.3, "2*3/20 is exactly the low threshold"},
      {U"abcdefghij", U"abcdefgxyz", 0.7, "2*7/20 is exactly the login threshold"},
      {U"abcdefghij", U"abcdefghiz", 0.9, "2*9/20 is exactly the name threshold"},
      // Second text of 200 code points: "x" occurs more than 3 times and is popular. The only
      // block free of it is "q"; it sits at b's start, so nothing extends it backwards.
      {U"xxxxq", U"q" + x199, 2.0 / 205.0, "popular x never starts a block"},
      {U"xxxxq", U"q" + std::u32string(198, U'x'), 8.0 / 204.0, "199 code points: no popular rule"},
      // A block found is extended over popular code points at its ends.
      {U"qxxxx", U"q" + x199, 10.0 / 205.0, "q extended forwards over xxxx"},
      {U"xxxx", x200, 8.0 / 204.0, "no block: the empty one at the start extends"},
      {U"aaxxb", U"b" + x199 + U"a", 2.0 / 206.0, "a (earliest in a) matched; nothing right of it"},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(sequence_ratio(c.a, c.b), c.ratio) << c.why;
  }
  EXPECT_GE(sequence_ratio(U"abcdefghij", U"abcklmnopq"), 0.3);
  EXPECT_GE(sequence_ratio(U"abcdefghij", U"abcdefgxyz"), 0.7);
  EXPECT_GE(sequence_ratio(U"abcdefghij", U"abcdefghiz"), 0.9);
}

TEST(TextSimilarity, LowerCasesWithUnicodeRulesAndCountsCodePoints) {
  struct Case {
    std::string a;
    std::string b;
    double ratio;
    const char* why;
  };
  const Case cases[] = {
      {"OctoCat", "octocat", 1.0, "letter case only"},
      {"\xC3\x89LODIE", "\xC3\xA9lodie", 1.0, "\xC3\x89 lower-cases to \xC3\xA9 (not ASCII-only)"},
      // "İ" lower-cases to "i" + U+0307: 9 code points against 8, 8 matched.
      {"\xC4\xB0stanbul", "istanbul", 16.0 / 17.0, "dotted capital I"},
      // "ß" stays one code point (two bytes): "stra" and "e" match, 5 of 7 + 6.
      {"STRASSE", "stra\xC3\x9F" "e", 10.0 / 13.0, "sharp s"},
      {"J\xC3\xBCrgen", "jurgen", 10.0 / 12.0, "one differing code point, not two bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(text_similarity(c.a, c.b), c.ratio) << c.why;
  }
  EXPECT_EQ(vaxo_core::lowered_code_points("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), U"\u03BF\u03B4\u03BF\u03C2");  // final sigma
}

}  // namespace
