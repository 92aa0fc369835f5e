#include "vaxo_json/scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Members = std::vector<std::pair<std::string_view, std::string_view>>;

TEST(JsonScan, ObjectMembersGiveEachKeyAndValueText) {
  const std::string text = R"( {"data":[{"a":"}],\"x"},1] , "meta" : {"k":[null]},"n":-1.5e3,"s":"\\","t":true} )";
  const auto members = vaxo_json::object_members(text);
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (Members{{"data", R"([{"a":"}],\"x"},1])"},
                               {"meta", R"({"k":[null]})"},
                               {"n", "-1.5e3"},
                               {"s", R"("\\")"},
                               {"t", "true"}}));
  EXPECT_EQ(*vaxo_json::object_members("{}"), Members{});
  EXPECT_EQ(*vaxo_json::object_members(R"({"k\"q":1})"), (Members{{R"(k\"q)", "1"}}));
  for (const char* bad : {"", "[]", "1", "{", R"({"a":1)", R"({"a":[1})", R"({"a":"x})", R"({"a" 1})", R"({"a":1,})",
                          R"({"a":})", R"({"a":1} x)", R"({a:1})"}) {
    EXPECT_FALSE(vaxo_json::object_members(bad)) << bad;
  }
}

TEST(JsonScan, ArrayElementsComeOneAtATimeUntilStopped) {
  using Elements = std::vector<std::string_view>;
  const auto elements = [](std::string_view text, std::size_t stop_after = 100) -> std::optional<Elements> {
    Elements seen;
    const bool whole = vaxo_json::for_each_element(text, [&](std::string_view element) {
      seen.push_back(element);
      return seen.size() < stop_after;
    });
    if (!whole) return std::nullopt;
    return seen;
  };
  EXPECT_EQ(elements(R"( ["a],\"b",{"k":[1,"]"]} , [] ,-2.5e1,null,true,"\\"] )"),
            (Elements{R"("a],\"b")", R"({"k":[1,"]"]})", "[]", "-2.5e1", "null", "true", R"("\\")"}));
  EXPECT_EQ(elements("[]"), Elements{});
  EXPECT_EQ(elements(" [ ] "), Elements{});
  EXPECT_EQ(elements("[1,[2,3],4]", 2), (Elements{"1", "[2,3]"})) << "stopped after the second";
  for (const char* bad : {"", "{}", "1", "[", "[1", "[1,", "[1 2]", "[1,]", "[,1]", R"(["a)", "[[1]", "[1] x", "[}"}) {
    EXPECT_FALSE(elements(bad)) << bad;
  }
}

TEST(JsonScan, KeysWithCapitalsOrEscapesAreFoundAtAnyDepthButNotInValues) {
  for (const char* clean : {R"([{"a_b":"Upper \"Case\"","c":["X",{"d":"Y"}]}])", "[]", R"({"x":{"y":[{"z":1}]}})"}) {
    EXPECT_FALSE(vaxo_json::keys_have_capitals_or_escapes(clean)) << clean;
  }
  for (const char* found : {R"([{"a":1,"userId":2}])", R"({"x":[{"y":{"Z":1}}]})", R"([{"a\u0041":1}])",
                            R"({"a":[1,2],"B":3})"}) {
    EXPECT_TRUE(vaxo_json::keys_have_capitals_or_escapes(found)) << found;
  }
}

}  // namespace
