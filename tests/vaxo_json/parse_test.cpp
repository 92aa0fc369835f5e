#include "vaxo_json/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonParse, NestingAtTheLimitParsesAndBeyondIsRefusedBeforeBuilding) {
  EXPECT_EQ(vaxo_json::parse(nested(vaxo_json::kMaxDepth)).size(), 1u);
  EXPECT_THROW(vaxo_json::parse(nested(vaxo_json::kMaxDepth + 1)), vaxo_json::Json::parse_error);
  EXPECT_TRUE(vaxo_json::accepts(nested(vaxo_json::kMaxDepth)));
  EXPECT_FALSE(vaxo_json::accepts(nested(vaxo_json::kMaxDepth + 1)));
  // The size that overflowed a worker's stack further on: refused at once.
  const std::string deep = R"({"arguments":{"zzz":)" + nested(120000) + "}}";
  EXPECT_THROW(vaxo_json::parse(deep), vaxo_json::Json::parse_error);
  EXPECT_TRUE(vaxo_json::parse_or_discarded(deep).is_discarded());
}

TEST(JsonParse, BracketsInsideStringsDoNotCount) {
  const std::string text = R"({"a":")" + std::string(2000, '[') + R"(\"{{{", "b": [1]})";
  const auto value = vaxo_json::parse(text, 2);
  EXPECT_EQ(value["b"][0], 1);
  EXPECT_FALSE(vaxo_json::nesting_within(R"({"a":[{"b":[]}]})", 3));
  EXPECT_TRUE(vaxo_json::nesting_within(R"({"a":[{"b":[]}]})", 4));
}

TEST(JsonParse, MalformedTextAndOutOfRangeNumbersAreParseErrors) {
  for (const char* text : {"1e400", R"({"x": -1e400})", "[1,", "\xff", "", "{\"a\" 1}"}) {
    EXPECT_THROW(vaxo_json::parse(text), vaxo_json::Json::parse_error) << text;
    EXPECT_TRUE(vaxo_json::parse_or_discarded(text).is_discarded()) << text;
    EXPECT_FALSE(vaxo_json::accepts(text)) << text;  // accepts() answers what parse() does
  }
  EXPECT_EQ(vaxo_json::parse(R"({"big": 1e300, "n": 18446744073709551616})")["big"], 1e300);
  EXPECT_TRUE(vaxo_json::accepts(R"({"big": 1e300, "n": 18446744073709551616})"));
  // The parser skips a byte order mark at the start, and only there.
  EXPECT_TRUE(vaxo_json::accepts("\xEF\xBB\xBF[1]"));
  EXPECT_EQ(vaxo_json::without_byte_order_mark("\xEF\xBB\xBF[1]"), "[1]");
  EXPECT_EQ(vaxo_json::without_byte_order_mark("[\xEF\xBB\xBF]"), "[\xEF\xBB\xBF]");
}

}  // namespace
