#include "vaxo_json/parallel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vaxo_json::Json;

// An answer the size of a large search: enough elements that several threads write them, each
// large enough (about 300 bytes) that the reader splits an array of them.
Json large_answer(std::size_t records) {
  Json data = Json::array();
  for (std::size_t i = 0; i < records; ++i) {
    data.push_back({{"number", i},
                    {"title", "Ünïcode \"quoted\" \\ line\nbreak " + std::to_string(i)},
                    {"body", std::string(160, static_cast<char>('a' + i % 26))},
                    {"labels", Json::array({"bug", i % 3 == 0 ? Json(nullptr) : Json(1.5)})},
                    {"empty", Json::object()},
                    {"nested", {{"list", Json::array()}, {"deeper", Json::array({Json::array({i})})}}}});
  }
  return {{"data", std::move(data)}, {"meta", {{"total", records}, {"k\u00e9y \"x\"", {{"inner", Json::array()}}}}}};
}

TEST(JsonParallel, DumpWritesWhatTheOneThreadDumpWrites) {
  for (const Json& value : {large_answer(10000), large_answer(4097), large_answer(3), Json::array(),
                            Json::object(), Json("text"), Json(nullptr), Json::array({Json::object()})}) {
    EXPECT_EQ(vaxo_json::dump(value), value.dump());
  }
  // A long top-level array, and one whose length is a multiple of the part size.
  const Json answer = large_answer(8192);
  const Json& records = answer["data"];
  EXPECT_EQ(vaxo_json::dump(records), records.dump());
}

// A long list of texts, most of them plain (copied as they stand), among them every kind the
// serializer must escape or check: the same bytes as the one-thread dump, and the same refusal.
TEST(JsonParallel, ALongListOfTextsIsWrittenAsTheOneThreadDumpWritesIt) {
  const std::vector<std::string> kinds = {"VAXO-ADMIN/a", "", "quote \"", "back\\slash", "tab\t", "del \x7f",
                                          "\x01", "caf\u00e9", "\xe2\x80\xa8", "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"};
  Json list = Json::array();
  for (std::size_t i = 0; i < 20000; ++i) list.push_back(kinds[i % kinds.size()]);
  EXPECT_EQ(vaxo_json::dump(list), list.dump());
  const Json answer = {{"data", Json::array()}, {"meta", {{"repositories", list}, {"errors", list}}}};
  EXPECT_EQ(vaxo_json::dump(answer), answer.dump());
  list[15000] = std::string("bad \xc3 byte");
  EXPECT_THROW(vaxo_json::dump(list), Json::type_error);
  const auto replace = Json::error_handler_t::replace;
  EXPECT_EQ(vaxo_json::dump(list, replace), list.dump(-1, ' ', false, replace));
}

TEST(JsonParallel, DumpTreatsTextThatIsNotUtf8AsTheOneThreadDumpDoes) {
  Json value = large_answer(6000);
  value["data"][5999]["title"] = std::string("bad \xff byte");
  EXPECT_THROW(value.dump(), Json::type_error);
  EXPECT_THROW(vaxo_json::dump(value), Json::type_error);
  // An answer's writer replaces the bad bytes instead, as the one-thread dump does.
  const auto replace = Json::error_handler_t::replace;
  EXPECT_EQ(vaxo_json::dump(value, replace), value.dump(-1, ' ', false, replace));
  Json keyed = {{"bad \xff key", value["data"]}};
  EXPECT_EQ(vaxo_json::dump(keyed, replace), keyed.dump(-1, ' ', false, replace));
}

// The message of what `f` throws ("" when it throws nothing).
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// With more than one bad byte the writer reports the first in text order, as the one-thread
// dump does, however its threads happen to finish: the first bad title closes the first part,
// the second opens the next one, so the second is usually met first in time.
TEST(JsonParallel, DumpReportsTheFirstBadByteInTextOrder) {
  Json value = large_answer(6000);
  value["data"][1023]["title"] = std::string("first \xfe byte");
  value["data"][1024]["title"] = std::string("second \xff byte");
  value["data"][5000]["title"] = std::string("third \xfd byte");
  const std::string expected = error_of([&] { (void)value.dump(); });
  ASSERT_NE(expected.find("0xFE"), std::string::npos) << expected;
  for (int run = 0; run < 50; ++run) {
    EXPECT_EQ(error_of([&] { (void)vaxo_json::dump(value); }), expected) << "run " << run;
  }
}

TEST(JsonParallel, ParseEachGivesEveryTextInOrderAndDiscardsTheMalformed) {
  const std::string big = large_answer(3000).dump();  // over the size that uses threads
  const std::string deep = std::string(vaxo_json::kMaxDepth + 1, '[') + std::string(vaxo_json::kMaxDepth + 1, ']');
  const std::vector<std::string_view> texts{big, "[1,", "{\"a\":1}", deep, big, "7"};
  const auto values = vaxo_json::parse_each_or_discarded(texts);
  ASSERT_EQ(values.size(), texts.size());
  EXPECT_EQ(values[0], Json::parse(big));
  EXPECT_TRUE(values[1].is_discarded());
  EXPECT_EQ(values[2], Json({{"a", 1}}));
  EXPECT_TRUE(values[3].is_discarded());
  EXPECT_EQ(values[4], values[0]);
  EXPECT_EQ(values[5], 7);
  EXPECT_TRUE(vaxo_json::parse_each_or_discarded({}).empty());
}

// Large texts: the records are read on several threads, and whatever the split could get wrong
// (a key written twice, an error inside an element, nesting) comes out as the one-thread parser
// gives it.
TEST(JsonParallel, ParseLargeReadsWhatTheOneThreadParserReads) {
  const Json answer = large_answer(40000);
  const std::string text = answer.dump();
  ASSERT_GT(text.size(), std::size_t{4} << 20);
  ASSERT_GT(answer["data"].dump().size() / answer["data"].size(), 256u) << "records too small to be split";
  EXPECT_EQ(vaxo_json::parse_large(text), answer);
  const std::string records = answer["data"].dump();
  EXPECT_EQ(vaxo_json::parse_large(records), answer["data"]);
  // The array under a key written twice: the last value is the key's.
  const std::string body = text.substr(1, text.size() - 2);
  for (const std::string& twice : {"{" + body + R"(,"data":"vaxo_json:split"})", "{" + body + R"(,"data":7})",
                                   R"({"data":1,)" + body + "}"}) {
    EXPECT_EQ(vaxo_json::parse_large(twice), Json::parse(twice));
  }
  EXPECT_EQ(vaxo_json::parse_large(R"({"data":1,)" + body + "}")["data"], answer["data"]);
  // Errors inside an element, between elements and after the array.
  std::string bad_element = text;
  bad_element.replace(bad_element.find("\"number\":20000,"), 16, "\"number\":1e400,");
  std::string empty_element = text;
  empty_element.replace(empty_element.find(",{\"number\":20000,"), 1, ",,");
  for (const std::string& bad : {bad_element, empty_element, text + "]", text.substr(0, text.size() - 1)}) {
    EXPECT_THROW(vaxo_json::parse_large(bad), Json::parse_error);
  }
  // A byte order mark is skipped only at the very start of a text: before an element (the first
  // or a later one) it is refused with the one-thread parser's message.
  const std::string bom = "\xEF\xBB\xBF";
  std::string marked_first = text;
  marked_first.insert(marked_first.find("[{\"number\":0,") + 1, bom);
  std::string marked_later = text;
  marked_later.insert(marked_later.find(",{\"number\":20000,") + 1, bom);
  for (const std::string& marked : {marked_first, marked_later}) {
    const std::string expected = error_of([&] { (void)vaxo_json::parse(marked); });
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(error_of([&] { (void)vaxo_json::parse_large(marked); }), expected);
  }
  EXPECT_EQ(vaxo_json::parse_large(bom + text), answer);
  const std::string deep = std::string(vaxo_json::kMaxDepth + 1, '[') + records + std::string(vaxo_json::kMaxDepth + 1, ']');
  EXPECT_THROW(vaxo_json::parse_large(deep), Json::parse_error);
  EXPECT_EQ(vaxo_json::parse_large(deep, vaxo_json::kMaxDepth + 8), Json::parse(deep));
}

}  // namespace
