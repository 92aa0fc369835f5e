#include "vaxo_json/parse.h"

#include <gtest/gtest.h>

#include "vaxo_json/member_index.h"
#include "vaxo_json/object_builder.h"

#include <random>
#include <string>
#include <vector>

namespace {

using vaxo_json::Json;

// The same value down to each number's kind (nlohmann keeps 1 unsigned, -1 signed) and each
// object's member order.
bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_value(*x, *y)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// What parse() makes of `text` against nlohmann's own reader: the same value, or the same
// refusal with the same message.
void expect_as_nlohmann(const std::string& text) {
  Json expected;
  std::string expected_error;
  try {
    expected = Json::parse(text);
  } catch (const Json::exception& e) {
    expected_error = e.what();
  }
  try {
    const Json got = vaxo_json::parse(text);
    EXPECT_TRUE(expected_error.empty()) << "accepted: " << text << " (nlohmann: " << expected_error << ")";
    EXPECT_TRUE(same_value(got, expected)) << text << " -> " << got.dump() << " instead of " << expected.dump();
  } catch (const Json::parse_error& e) {
    // (an out-of-range number is told as a parse error holding nlohmann's message)
    EXPECT_NE(std::string(e.what()).find(expected_error), std::string::npos) << text << ": " << e.what();
    EXPECT_FALSE(expected_error.empty()) << "refused: " << text;
  }
}

// A random well-formed text: nested values, spaces between tokens, repeated keys, escapes.
std::string random_text(std::mt19937& random, int depth) {
  auto space = [&] { return std::string(random() % 3 == 0 ? " \n\t" : ""); };
  static const std::vector<std::string> scalars{"0", "-0", "7", "-42", "18446744073709551615", "-9223372036854775808",
                                                "99999999999999999999", "3.25", "-1e5", "true", "false", "null",
                                                "\"\"", "\"plain\"", "\"q\\\"\\\\\\n\"", "\"\\u00e9\"",
                                                "\"\xc3\xa9\xe2\x82\xac\""};
  static const std::vector<std::string> keys{"\"a\"", "\"b\"", "\"io.modelcontextprotocol/protocolVersion\"",
                                             "\"a\\tb\""};
  const auto kind = depth > 3 ? 2 : random() % 3;
  if (kind == 2) return scalars[random() % scalars.size()];
  const bool object = kind == 0;
  std::string text = object ? "{" : "[";
  const auto n = random() % 4;
  for (unsigned i = 0; i < n; ++i) {
    if (i) text += ",";
    text += space();
    if (object) text += keys[random() % keys.size()] + space() + ":" + space();
    text += random_text(random, depth + 1) + space();
  }
  return text + (object ? "}" : "]");
}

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

TEST(JsonParse, GivesNlohmannsValuesAndRefusals) {
  const std::vector<std::string> texts{
      R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "x", "arguments": {}}})",
      " \t\r\n[1, -1, 0, -0, 18446744073709551615, -9223372036854775808, 9223372036854775808] \n",
      "[18446744073709551616, -9223372036854775809, 1.5, 1e3, 1E-2, -0.0, 2e-400]",
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"s": "\"\\\/\b\f\n\r\t"})", R"({"u": "\u00e9\ud83d\ude00"})", R"(["\ud83d"])",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\"",
      "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf8\"",
      "\"\xc3\"", "\"\x7f\"", std::string("\"a\0b\"", 5), "\"tab\there\"", "\"\\x\"",
      "true", "false", "null", "tru", "nul", "truex", "[true false]", "{}", "[]", "[[]]", "{\"a\":{}}",
      "", " ", "{", "}", "[", "[1,]", "[,1]", "{\"a\":1,}", "{,}", "{\"a\"}", "{\"a\" 1}", "{1:2}", "[1 2]",
      "01", "-", "-a", "+1", "1.", ".5", "1e", "0x10", "1 2", "[1]]", "\xEF\xBB\xBF[1]", "[\xEF\xBB\xBF]",
      "// no\n1", "/* no */ 1", "[\"a\"\"b\"]", "\"unterminated", "\"esc\\", "[1e400]", "[-1e400]",
  };
  for (const auto& text : texts) expect_as_nlohmann(text);

  // Texts made of JSON's own pieces, well-formed or not, read both ways.
  std::mt19937 random(20261128);
  const std::vector<std::string> pieces{"{", "}", "[", "]", ",", ":", " ", "\n", "\"k\"", "\"v\\n\"", "\"\xc3\xa9\"",
                                        "0", "-7", "12", "1.5", "true", "null", "\"a\"", "\\u0041", "\"", "e"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
    expect_as_nlohmann(text);
    expect_as_nlohmann(random_text(random, 0));
  }
}

// Objects of many members, where the readers index their keys: member order, and a repeated key
// keeping its first place and its last value, as nlohmann's reader has them; the same in both
// readers (a fraction anywhere sends the text to the second), nested objects included.
TEST(JsonParse, ObjectsOfManyKeysReadAsNlohmannReadsThem) {
  std::mt19937 random(20261228);
  for (const std::size_t keys : {9u, 17u, 300u, 5000u}) {
    for (const bool fraction : {false, true}) {
      std::string text = "{";
      for (std::size_t i = 0; i < keys; ++i) {
        if (i) text += ",";
        // Keys drawn from fewer names than members: many are written again, some many times.
        const auto name = random() % (keys * 2 / 3 + 1);
        text += "\"k" + std::to_string(name) + "\":";
        if (i == keys / 2) {
          text += R"({"inner": 1, "a": 2, "b": 3, "c": 4, "d": 5, "e": 6, "f": 7, "g": 8, "h": 9, "a": 10, "inner": 11})";
        } else {
          text += std::to_string(i);
        }
      }
      if (fraction) text += R"(, "x": 1.5)";
      text += "}";
      expect_as_nlohmann(text);
      expect_as_nlohmann("[" + text + "," + text + "]");
    }
  }
  // Keys that differ only past their first bytes, and one written as an escape.
  std::string text = "{";
  for (int i = 0; i < 64; ++i) text += "\"" + std::string(40, 'k') + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
  text += R"("\u006b":1, "k":2})";
  expect_as_nlohmann(text);
  const Json value = vaxo_json::parse(text);
  EXPECT_EQ(value.size(), 41u);
  EXPECT_EQ(value["k"], 2);
  EXPECT_EQ(value.begin().key(), std::string(40, 'k') + "0");
  EXPECT_EQ(*value.begin(), 40);
}

// The object builder against nlohmann's own operator[] and emplace on the same steps: a new key
// goes last, a repeated one keeps its first place and takes the last value (set) or keeps its
// value (add); few members and many (where the keys are indexed), the empty key among them.
TEST(JsonObjectBuilder, BuildsWhatOperatorIndexAndEmplaceBuild) {
  std::mt19937 random(20260107);
  for (const std::size_t steps : {0u, 1u, 7u, 8u, 9u, 40u, 3000u}) {
    vaxo_json::ObjectBuilder built;
    Json expected = Json::object();
    for (std::size_t i = 0; i < steps; ++i) {
      // Names drawn from fewer than the steps, so that many come again; "" is one of them.
      const auto drawn = random() % (steps / 2 + 2);
      const std::string key = drawn == 0 ? std::string() : "k" + std::to_string(drawn);
      const Json value = Json{{"step", i}};
      switch (random() % 4) {
        case 0:
          expected.emplace(key, Json(value));
          EXPECT_EQ(*built.add(key, value).first, expected[key]);
          break;
        case 1:
          expected[key];
          EXPECT_EQ(built[key], expected[key]);
          break;
        default:
          expected[key] = value;
          EXPECT_EQ(built.set(key, value), value);
          break;
      }
      ASSERT_EQ(built.size(), expected.size()) << steps << " steps, at " << i;
    }
    const Json* empty = built.find("");
    EXPECT_EQ(empty != nullptr, expected.contains("")) << steps;
    const Json taken = built.take();
    EXPECT_EQ(taken.dump(), expected.dump()) << steps << " steps";
    EXPECT_TRUE(built.empty());
    EXPECT_EQ(built.take(), Json::object());
  }

  // The first place and the last value of a repeated key, written out.
  vaxo_json::ObjectBuilder object;
  for (const char* key : {"b", "a", "", "b", "c", "", "a"}) object.set(key, key);
  object.set("b", 7);
  EXPECT_EQ(object.take().dump(), R"({"b":7,"a":"a","":"","c":"c"})");
  const auto [kept, added] = object.add("x", 1);
  EXPECT_TRUE(added);
  EXPECT_FALSE(object.add("x", 2).second);
  EXPECT_EQ(*kept, 1);

  // Going on from an object's members: its order stays, its keys are found.
  Json start = Json::parse(R"({"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9})");
  vaxo_json::ObjectBuilder more(std::move(start), 2);
  more.set("x", 30);
  more.set("new", 0);
  ASSERT_NE(more.find("r"), nullptr);
  EXPECT_EQ(*more.find("r"), 9);
  EXPECT_EQ(more.find("q"), nullptr);
  EXPECT_EQ(more.take().dump(), R"({"z":1,"y":2,"x":30,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"new":0})");
  EXPECT_EQ(vaxo_json::ObjectBuilder(Json::array({1, 2})).take(), Json::object());
}

// An object whose members were appended as they came (keys repeated or not) comes out as the
// builder makes the same members: as it is when no key repeats, else merged by the same rule.
TEST(JsonObjectBuilder, RepeatedKeysOfAppendedMembersAreMergedAsTheBuilderMergesThem) {
  std::mt19937 random(20260108);
  for (const std::size_t members : {0u, 2u, 7u, 8u, 9u, 100u, 5000u}) {
    for (const bool repeats : {false, true}) {
      Json appended = Json::object();
      vaxo_json::ObjectBuilder built;
      for (std::size_t i = 0; i < members; ++i) {
        const std::string key = repeats ? "k" + std::to_string(random() % (members / 2 + 1)) : "k" + std::to_string(i);
        appended.get_ref<Json::object_t&>().emplace_back(key, Json(i));
        built.set(key, Json(i));
      }
      const Json* first = appended.empty() ? nullptr : &appended.begin().value();
      const Json merged = vaxo_json::without_repeated_keys(std::move(appended));
      EXPECT_EQ(merged.dump(), built.take().dump()) << members << (repeats ? " with" : " without") << " repeats";
      if (!repeats && first != nullptr) {
        EXPECT_EQ(&merged.begin().value(), first) << "the object itself, not a copy";
      }
    }
  }
  EXPECT_EQ(vaxo_json::without_repeated_keys(Json::array({1})), Json::array({1}));
}

// Many look-ups in one object find what `find` finds, also in an object of few members, the
// empty key included, and nothing in a value that is no object.
TEST(JsonObjectBuilder, MemberIndexFindsWhatFindFinds) {
  for (const int members : {0, 3, 8, 9, 1000}) {
    Json object = Json::object();
    for (int i = 0; i < members; ++i) object[i == 1 ? std::string() : "m" + std::to_string(i)] = i;
    const vaxo_json::MemberIndex index(object);
    for (int i = -1; i <= members; ++i) {
      const std::string key = i == 1 ? std::string() : "m" + std::to_string(i);
      const auto it = object.find(key);
      const Json* found = index.find(key);
      ASSERT_EQ(found != nullptr, it != object.end()) << members << " members, " << key;
      if (found != nullptr) {
        EXPECT_EQ(found, &*it);
      }
    }
  }
  const Json list = Json::array({"a"});
  EXPECT_FALSE(vaxo_json::MemberIndex(list).contains("a"));
}

}  // namespace
