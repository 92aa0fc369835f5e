/*
 * Compares whole output strings, so a changed space, key order or exponent digit fails a test. The
 * first three tests hold the Python-style writer to what json.dumps prints, for numbers, for
 * one-line text and for indented text. The others parse a document, rename its keys or keep only
 * named paths, and mostly compare its dump(), which relies on Json keeping keys in the order they
 * were parsed.
 */
#include "vaxo_core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vaxo_core;

TEST(PythonJson, FloatReprMatchesPython) {
  struct Case { double value; const char* repr; };
  // Cases sit on both sides of each switch to exponent form: 1e15 is written out but 1e16 is not,
  // and 0.0001 is but 0.00001 becomes 1e-05. The digits are the fewest that read back as the same
  // double, so 0.1 stays short while 0.1 + 0.2 needs 17.
  for (const Case& c : std::vector<Case>{{1.0, "1.0"},
                                         {0.1, "0.1"},
                                         {-2.5, "-2.5"},
                                         {0.0, "0.0"},
                                         {-0.0, "-0.0"},
                                         {100.0, "100.0"},
                                         {1e15, "1000000000000000.0"},
                                         {1e16, "1e+16"},
                                         {1.5e16, "1.5e+16"},
                                         {123456789012345678.0, "1.2345678901234568e+17"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "1e-05"},
                                         {1.5e-7, "1.5e-07"},
                                         {1e100, "1e+100"},
                                         {0.1 + 0.2, "0.30000000000000004"},
                                         {3.141592653589793, "3.141592653589793"},
                                         {5e-324, "5e-324"},
                                         {1.7976931348623157e308, "1.7976931348623157e+308"}}) {
    EXPECT_EQ(python_float_repr(c.value), c.repr);
  }
  EXPECT_EQ(python_float_repr(std::nan("")), "NaN");
  EXPECT_EQ(python_float_repr(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(PythonJson, DumpsLikeJsonDumps) {
  Json v = Json::parse(R"({"b": [1, 2.0, true, null], "a": {"x": "y"}, "e": [], "o": {}})");
  EXPECT_EQ(python_json_dumps(v), R"({"b": [1, 2.0, true, null], "a": {"x": "y"}, "e": [], "o": {}})");
  EXPECT_EQ(python_json_dumps(v, {.sort_keys = true}),
            R"({"a": {"x": "y"}, "b": [1, 2.0, true, null], "e": [], "o": {}})");
  // json.dumps("é\u2028😀\"\\\n\x01\x7f/")
  Json s = "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\"\\\n\x01\x7f/";
  // The emoji U+1F600 needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits
  // give d83d and lower ten de00.
  EXPECT_EQ(python_json_dumps(s), R"("\u00e9\u2028\ud83d\ude00\"\\\n\u0001\u007f/")");
  // Quotes, backslashes and controls below 0x20 are still escaped, but 0x7f now goes out raw.
  EXPECT_EQ(python_json_dumps(s, {.ensure_ascii = false}), "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\\\"\\\\\\n\\u0001\x7f/\"");
  EXPECT_EQ(python_json_dumps(Json(-5)), "-5");
  // This is 2^64 - 1, which a signed 64-bit path would print as -1.
  EXPECT_EQ(python_json_dumps(Json(18446744073709551615ull)), "18446744073709551615");
  // Non-ASCII keys are escaped too, and sorted by code point.
  Json k = Json::object({{"\xC3\xA9", 1}, {"z", 2}});
  // Sorting must come before escaping: z (0x7A) precedes U+00E9, but the backslash of an escaped
  // key (0x5C) would precede z.
  EXPECT_EQ(python_json_dumps(k, {.sort_keys = true}), R"({"z": 2, "\u00e9": 1})");
}

TEST(PythonJson, IndentedLikeJsonDumpsWithIndent) {
  // json.dumps(v, indent=2)
  Json v = Json::parse(R"({"b": [1, {"x": "\u00e9"}], "e": [], "o": {}, "n": null})");
  EXPECT_EQ(python_json_dumps(v, {.indent = 2}),
            "{\n  \"b\": [\n    1,\n    {\n      \"x\": \"\\u00e9\"\n    }\n  ],\n  \"e\": [],\n  \"o\": {},\n"
            "  \"n\": null\n}");
  EXPECT_EQ(python_json_dumps(Json::array(), {.indent = 2}), "[]");
  EXPECT_EQ(python_json_dumps(Json(3), {.indent = 2}), "3");
}

TEST(SnakeCase, KeysAtEveryDepth) {
  struct Case { const char* in; const char* out; };
  // A run of capitals is one word, split before its last capital when a lower-case letter follows:
  // HTMLUrl gives html_url, userID gives user_id. A digit stays with the word before it, and a
  // leading capital adds no underscore.
  for (const Case& c : std::vector<Case>{{"createdAt", "created_at"},
                                         {"CreatedAt", "created_at"},
                                         {"html_url", "html_url"},
                                         {"HTMLUrl", "html_url"},
                                         {"userID", "user_id"},
                                         {"totalCount2", "total_count2"},
                                         {"issue2Id", "issue2_id"},
                                         {"+1", "+1"},
                                         {"-1", "-1"},
                                         {"id", "id"},
                                         {"", ""}}) {
    EXPECT_EQ(to_snake_case(c.in), c.out) << c.in;
  }
  Json in = Json::parse(R"({"pageInfo": {"hasNextPage": true}, "nodes": [{"createdAt": "x", "camelValue": {"keepMe": 1}}], "text": "someCamelText"})");
  Json out = convert_keys_to_snake_case(in);
  EXPECT_EQ(out.dump(), R"({"page_info":{"has_next_page":true},"nodes":[{"created_at":"x","camel_value":{"keep_me":1}}],"text":"someCamelText"})");
}

TEST(FilterJson, KeepsNamedPaths) {
  Json data = Json::parse(R"({"id": 1, "name": "n", "user": {"name": "u", "email": "e", "age": 3},
                              "items": [{"id": 1, "name": "a", "x": 0}, {"id": 2, "x": 1}], "status": "open"})");
  // Paths start at the top, so user.name does not keep the top-level name; items.id reaches into
  // each element of the list.
  EXPECT_EQ(filter_json(data, {"id", "user.name", "items.id"}).dump(),
            R"({"id":1,"user":{"name":"u"},"items":[{"id":1},{"id":2}]})");
  // A whole field wins over nested paths of it; unknown paths are left out.
  EXPECT_EQ(filter_json(data, {"user", "user.name", "missing.x"}).dump(),
            R"({"user":{"name":"u","email":"e","age":3}})");
  // A list at the top is filtered item by item.
  Json list = Json::parse(R"([{"a": 1, "b": 2}, {"a": 3}, 7])");
  EXPECT_EQ(filter_json(list, {"a"}).dump(), R"([{"a":1},{"a":3},7])");
  // An empty path list means no filtering, not an empty result.
  EXPECT_EQ(filter_json(data, {}), data);
}
