// Response filters: records from JSON, matching rules per kind, the date reader, the dot-path
// reader and the application to answer data.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vaxo_server_plugins/common/filter/date_parse.h"
#include "vaxo_server_plugins/common/filter/dot_path.h"
#include "vaxo_server_plugins/common/filter/filter.h"
#include "vaxo_server_plugins/common/filter/models.h"

namespace {

using namespace vaxo_server_plugins::common::filter;

// Malformed text throws the JSON library's parse error here, so a slip in a test's literal is not
// mistaken for the ValidationError that the test expects.
Json J(const char* text) { return Json::parse(text); }

// Takes the text of a JSON array and builds its filters in the same order, which matters because
// they are applied in that order.
std::vector<CustomFieldFilter> filters(const char* text) { return filters_from_json(J(text)); }

// ---------------------------------------------------------------- records

TEST(FilterRecords, ValidObjectsAndDefaults) {
  auto list = CustomFieldFilter::from_json(J(R"({"type": "string_list", "field_name": "status"})"));
  // std::get throws when the variant holds another kind, so this line also checks that "type"
  // chose the right record.
  const auto& sl = std::get<StringListFilter>(list.root);
  EXPECT_TRUE(sl.values.empty());
  // Leaving out ignore_case means true; the explicit null further down gives no value instead.
  EXPECT_EQ(sl.ignore_case, std::optional<bool>(true));
  EXPECT_EQ(list.root_path(), std::nullopt);
  EXPECT_EQ(list.type(), FilterType::STRING_LIST);

  auto range = CustomFieldFilter::from_json(J(R"({"type": "number_range", "field_name": "creator.age"})"));
  // A missing bound stays unset rather than becoming 0, so an open side of a range can be told
  // from a real limit of 0.
  EXPECT_FALSE(std::get<NumberRangeFilter>(range.root).from_value);
  EXPECT_FALSE(std::get<NumberRangeFilter>(range.root).to_value);

  auto dates = CustomFieldFilter::from_json(J(R"({"type": "date_range", "field_name": "due_date"})"));
  EXPECT_EQ(dates.field_name(), "due_date");
  EXPECT_FALSE(std::get<DateRangeFilter>(dates.root).from_date);

  auto null_case = CustomFieldFilter::from_json(
      J(R"({"type": "string", "field_name": "s", "value": "open", "ignore_case": null, "values": ["x"]})"));
  // An explicit null is kept as "no value" and does not fall back to true; the matching tests show
  // that it then compares exactly. The foreign member "values" is ignored.
  EXPECT_EQ(std::get<StringFilter>(null_case.root).ignore_case, std::nullopt);

  auto number = CustomFieldFilter::from_json(J(R"({"type": "number", "field_name": "n", "value": 3})"));
  // The integer 3 is held as a double, which lets it match both 3 and 3.0 in an item.
  EXPECT_EQ(std::get<NumberFilter>(number.root).value, 3.0);

  auto rooted = CustomFieldFilter::from_json(
      J(R"({"type": "string", "field_name": "name", "value": "x", "root": "payload.headers"})"));
  EXPECT_EQ(rooted.root_path(), std::optional<std::string>("payload.headers"));
  auto empty_root = CustomFieldFilter::from_json(J(R"({"type": "string", "field_name": "n", "value": "x", "root": ""})"));
  // An empty root is kept apart from a missing one in the record, although applying the filter
  // treats both as a regular filter.
  EXPECT_EQ(empty_root.root_path(), std::optional<std::string>(""));

  // A kind built in code carries its own tag; the JSON form round-trips.
  StringFilter in_code;
  // No type is set here: the record's own default tag has to agree with the variant's kind.
  in_code.field_name = "status";
  in_code.value = "open";
  EXPECT_EQ(CustomFieldFilter{in_code}.type(), FilterType::STRING);
  // Pins the written order, with the shared members first and the kind's own after them, and shows
  // that an unset root is written as null.
  EXPECT_EQ(CustomFieldFilter{in_code}.to_json().dump(),
            R"({"field_name":"status","root":null,"type":"string","value":"open","ignore_case":true})");
  // Uses the filter with a root, so the optional member has to survive the way out and back as
  // well.
  EXPECT_EQ(CustomFieldFilter::from_json(rooted.to_json()).to_json(), rooted.to_json());
}

TEST(FilterRecords, InvalidObjectsFail) {
  // The cases cover a missing value, a missing or wrongly cased tag, a missing field_name, values
  // of the wrong type, null where a default exists but null is not allowed, and a body that is no
  // object. Leaving out "values" is valid for a list, but giving null for it is not.
  const char* cases[] = {
      R"({"type": "string", "field_name": "status"})",
      R"({"type": "number", "field_name": "creator.age"})",
      R"({"field_name": "status", "value": "open"})",
      R"({"type": "STRING", "field_name": "status", "value": "open"})",
      R"({"type": "string", "value": "open"})",
      R"({"type": "string", "field_name": "status", "value": 3})",
      R"({"type": "string", "field_name": "status", "value": null})",
      R"({"type": "string_list", "field_name": "status", "values": null})",
      R"({"type": "string_list", "field_name": "status", "values": ["a", 1]})",
      R"({"type": "number_list", "field_name": "n", "values": null})",
      R"({"type": "number_range", "field_name": "n", "from_value": "abc"})",
      R"({"type": "string", "field_name": "s", "value": "x", "ignore_case": "maybe"})",
      R"(["type", "string"])",
  };
  for (const char* text : cases) {
    // Printing the text names the failing case, since the loop goes on after a failed expectation.
    EXPECT_THROW(CustomFieldFilter::from_json(J(text)), vaxo_model::ValidationError) << text;
  }
  // A kind admits only its own tag.
  EXPECT_THROW(vaxo_model::parse<StringFilter>(J(R"({"type": "number", "field_name": "s", "value": "x"})")),
               vaxo_model::ValidationError);
  try {
    filters_from_json(J(R"([{"type": "string", "field_name": "a", "value": "x"}, {"type": "string", "value": "x"}])"));
    FAIL() << "expected a validation error";
  } catch (const vaxo_model::ValidationError& error) {
    ASSERT_EQ(error.errors().size(), 1u);
    // The location gives the index in the list, then the kind chosen by the tag, then the field.
    // The valid filter at index 0 adds no error of its own.
    EXPECT_EQ(error.errors()[0].loc, J(R"([1, "string", "field_name"])"));
    EXPECT_EQ(error.errors()[0].msg, "Field required");
  }
}

TEST(FilterRecords, DotPathsAreBounded) {
  std::string deep = "a";
  // Starts at 1 because "a" is already one segment. With a limit of 3 the loop would run twice and
  // give "a.a.a", exactly at the limit.
  for (std::size_t i = 1; i < kMaxDotPathSegments; ++i) deep += ".a";
  // Both paths are at the limit together and still pass, so each is counted by itself and not
  // their sum.
  const Json at_limit{{"type", "string"}, {"field_name", deep}, {"root", deep}, {"value", "x"}};
  EXPECT_NO_THROW(CustomFieldFilter::from_json(at_limit));
  // A single segment one character over the length limit: it passes the segment count, so only the
  // length check can refuse it.
  const std::string too_long(kMaxDotPathLength + 1, 'a');
  for (const auto& [key, value] : {std::pair{"field_name", deep + ".a"}, std::pair{"root", deep + ".a"},
                                   std::pair{"field_name", too_long}}) {
    Json filter = at_limit;
    // Replaces one member of a filter that was just accepted, so the error can come from nothing
    // else.
    filter[key] = value;
    try {
      CustomFieldFilter::from_json(filter);
      FAIL() << key;
    } catch (const vaxo_model::ValidationError& error) {
      EXPECT_EQ(error.errors()[0].type, "value_error") << key;
    }
  }
}

// ---------------------------------------------------------------- dot-path reader

TEST(DotPathReader, Reads) {
  // Holds a map, a list of texts, a text, a null, a list of maps and an empty key: one value for
  // each way a path can go on or stop.
  const Json item = J(R"({"creator": {"name": "johndoe", "age": 12}, "tags": ["tag1", "tag2"],
                          "who": "johndoe", "nothing": null, "list": [{"a": 1}], "": {"x": 7}})");
  // A null value and a missing key both give nullptr, so a caller cannot tell them apart. The path
  // ".x" splits into an empty segment and "x", and so finds 7 below the empty key.
  struct Case {
    const char* path;
    const char* expected;  // JSON text, or nullptr when the reader yields null
  } cases[] = {
      {"creator.age", "12"},
      {"tags", R"(["tag1","tag2"])"},
      {"who.age", nullptr},          // a text has no fields
      {"missing", nullptr},
      {"missing.deeper", nullptr},
      {"nothing", nullptr},
      {"nothing.deeper", nullptr},
      {"list.0", nullptr},           // lists are never indexed
      {"list.a", nullptr},
      {"tags.0", nullptr},
      {"Creator.age", nullptr},      // keys are case-sensitive
      {"creator.Age", nullptr},
      {".x", "7"},                   // an empty segment names the empty key
  };
  for (const auto& c : cases) {
    // Reads each path both as text and as a DotPath split beforehand; the two forms have to agree
    // on every case.
    const Json* by_text = get_field_value(item, c.path);
    const Json* by_path = get_field_value(item, DotPath(c.path));
    if (c.expected == nullptr) {
      EXPECT_EQ(by_text, nullptr) << c.path;
      EXPECT_EQ(by_path, nullptr) << c.path;
    } else {
      // Stops the test before a null pointer is followed in the comparisons below.
      ASSERT_NE(by_text, nullptr) << c.path;
      ASSERT_NE(by_path, nullptr) << c.path;
      EXPECT_EQ(by_text->dump(), c.expected) << c.path;
      EXPECT_EQ(by_path->dump(), c.expected) << c.path;
    }
  }
}

TEST(DotPathReader, SetFieldValue) {
  Json item = J(R"({"a": {"b": 1}, "s": "text"})");
  set_field_value(item, "a.b", 2);
  // Neither x nor y exists, so the maps on the way are created.
  set_field_value(item, "x.y.z", "new");
  set_field_value(item, "s.t", 3);  // a text on the way: nothing is written
  // The new key x stands last because ordered_json keeps the order of insertion; the text under s
  // is not replaced by a map.
  EXPECT_EQ(item.dump(), R"({"a":{"b":2},"s":"text","x":{"y":{"z":"new"}}})");
}

// ---------------------------------------------------------------- date reader

TEST(DateReader, Forms) {
  using namespace std::chrono;
  // Built from local days, so the value is a clock reading without a zone. That is why the forms
  // with and without Z can give the same result.
  const DateTime ten{local_days{year{2024} / 11 / 4}.time_since_epoch() + hours{10}};
  const DateTime midnight{local_days{year{2024} / 11 / 4}.time_since_epoch()};
  // The year needs four digits, while month, day, hour, minute and second may have one or two. A
  // closing Z is read after the T form but not after a blank, and fractions, offsets and trailing
  // blanks are refused. Values must also exist: 2023-02-29, hour 24 and second 60 all fail, though
  // their digits fit the pattern.
  struct Case {
    const char* text;
    std::optional<DateTime> expected;
  } cases[] = {
      {"2024-11-04T10:00:00Z", ten},
      {"2024-11-04T10:00:00", ten},
      {"2024-11-04 10:00:00", ten},
      {"2024-11-04  \t10:00:00", ten},  // a blank matches any run of white space
      {"2024-11-04", midnight},
      {"2024-11-04T00:00:00Z", midnight},
      {"2024-1-4", DateTime{local_days{year{2024} / 1 / 4}.time_since_epoch()}},
      {"2024-11-04T1:2:3Z", DateTime{midnight.time_since_epoch() + hours{1} + minutes{2} + seconds{3}}},
      {"0001-01-01", kEarliestDateTime},
      {"24-11-04", std::nullopt},
      {"20245-11-04", std::nullopt},
      {"2024-11-04 10:00:00Z", std::nullopt},  // a space and a closing Z
      {"2024-11-04T10:00:00 ", std::nullopt},   // a blank left over
      {"2024-11-04T10:20:30.123Z", std::nullopt},
      {"2024-11-04T10:20:30+02:00", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-11-04T24:00:00", std::nullopt},
      {"2024-11-04T10:60:00", std::nullopt},
      {"2024-11-04T10:00:60", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2024-11-04t10:00:00", std::nullopt},
      {"2024-11-04T10:00", std::nullopt},
      {"2024-011-04", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(try_parse_date(c.text), c.expected) << c.text;
  // parse_date returns the given fallback where try_parse_date returns no value.
  EXPECT_EQ(parse_date("nope", kLatestDateTime), kLatestDateTime);
  // The 29th exists in 2024, unlike in 2023 in the table above, so the day is checked against the
  // year's own calendar.
  EXPECT_EQ(try_parse_date("2024-02-29"), DateTime{local_days{year{2024} / 2 / 29}.time_since_epoch()});
}

// ---------------------------------------------------------------- matching rules

struct MatchCase {
  // Filter and item are JSON texts, so each case also passes through the record reader.
  const char* filter;
  const char* item;
  bool expected;
};

// Shared by the three matching tests below. Each case runs through apply and through
// CompiledFilter, so a rule changed in one form and not in the other fails here.
void expect_matches(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    const auto filter = CustomFieldFilter::from_json(J(c.filter));
    EXPECT_EQ(filter.apply(J(c.item)), c.expected) << c.filter << " on " << c.item;
    // The prepared form gives the same answer.
    EXPECT_EQ(CompiledFilter(filter)(J(c.item)), c.expected) << c.filter << " on " << c.item;
  }
}

// A missing or null field never matches a plain string filter. A list without values accepts
// anything, even a missing field. With values, a missing field counts as the empty text, so it
// passes ["open", ""] but not ["open"].
TEST(FilterMatching, StringKinds) {
  const char* open = R"({"type": "string", "field_name": "s", "value": "open"})";
  const char* open_exact = R"({"type": "string", "field_name": "s", "value": "open", "ignore_case": false})";
  // Null for ignore_case acts like false: "Open" does not match "open".
  const char* open_none = R"({"type": "string", "field_name": "s", "value": "open", "ignore_case": null})";
  const char* any = R"({"type": "string_list", "field_name": "s"})";
  const char* open_or_empty = R"({"type": "string_list", "field_name": "s", "values": ["open", ""]})";
  const char* open_list = R"({"type": "string_list", "field_name": "s", "values": ["open"]})";
  const char* open_list_exact = R"({"type": "string_list", "field_name": "s", "values": ["Open"], "ignore_case": false})";
  // Ignoring case also covers accented letters, as the ÉTÉ case shows, but the whole text must
  // match: "opened" is not "open".
  expect_matches({
      {open, R"({"s": "Open"})", true},
      {open, R"({"s": "OPEN"})", true},
      {open, R"({"s": "opened"})", false},
      {open, R"({})", false},
      {open, R"({"s": null})", false},
      {open_exact, R"({"s": "Open"})", false},
      {open_exact, R"({"s": "open"})", true},
      {open_none, R"({"s": "Open"})", false},
      {R"({"type": "string", "field_name": "s", "value": "ÉTÉ"})", R"({"s": "été"})", true},
      {R"({"type": "string", "field_name": "s", "value": "straße"})", R"({"s": "STRASSE"})", false},  // no folding
      {any, R"({"s": "whatever"})", true},
      {any, R"({})", true},
      {open_or_empty, R"({})", true},
      {open_list, R"({})", false},
      {open_list, R"({"s": "OPEN"})", true},
      {open_list, R"({"s": "closed"})", false},
      {open_list_exact, R"({"s": "open"})", false},
      {open_list_exact, R"({"s": "Open"})", true},
      {R"({"type": "string", "field_name": "creator.name", "value": "JohnDoe"})",
       R"({"creator": {"name": "johndoe"}})", true},
  });
}

TEST(FilterMatching, LongStringListsMatchLikeShortOnes) {
  Json values = Json::array();
  // Forty values, Label-0 to Label-39. A long list may be searched in another way than a short
  // one, and the answers must not depend on that.
  for (int i = 0; i < 40; ++i) values.push_back("Label-" + std::to_string(i));
  for (const bool ignore_case : {true, false}) {
    Json filter = {{"type", "string_list"}, {"field_name", "s"}, {"values", values}, {"ignore_case", ignore_case}};
    const auto f = CustomFieldFilter::from_json(filter);
    EXPECT_TRUE(f.apply({{"s", "Label-39"}}));
    // The upper-case form matches exactly when case is ignored, so the flag itself is the expected
    // result.
    EXPECT_EQ(f.apply({{"s", "LABEL-39"}}), ignore_case);
    // One past the last value; it also guards against a match on the shared beginning "Label-".
    EXPECT_FALSE(f.apply({{"s", "Label-40"}}));
  }
}

// Booleans count as 1 and 0, so true passes a filter for 1. An empty number list rejects a present
// number but accepts a missing field, unlike the empty string list, which accepts both. A range
// includes both ends, and a missing field passes only when neither end is set.
TEST(FilterMatching, NumberKinds) {
  const char* three = R"({"type": "number", "field_name": "n", "value": 3})";
  const char* none_listed = R"({"type": "number_list", "field_name": "n"})";
  const char* listed = R"({"type": "number_list", "field_name": "n", "values": [1, 2.5]})";
  const char* zero_to_ten = R"({"type": "number_range", "field_name": "n", "from_value": 0, "to_value": 10})";
  const char* unbounded = R"({"type": "number_range", "field_name": "n"})";
  const char* up_to_ten = R"({"type": "number_range", "field_name": "n", "to_value": 10})";
  // The last case is the largest unsigned 64-bit number. Read as signed it would become -1 and
  // pass the limit of 10, so it has to be compared as a large positive value.
  expect_matches({
      {three, R"({"n": 3})", true},
      {three, R"({"n": 3.0})", true},
      {three, R"({"n": 3.5})", false},
      {three, R"({})", false},
      {R"({"type": "number", "field_name": "n", "value": 1})", R"({"n": true})", true},
      {R"({"type": "number", "field_name": "n", "value": 0})", R"({"n": false})", true},
      {none_listed, R"({"n": 1})", false},
      {none_listed, R"({})", true},
      {listed, R"({"n": 2.5})", true},
      {listed, R"({"n": true})", true},
      {listed, R"({"n": 2})", false},
      {zero_to_ten, R"({"n": -1})", false},
      {zero_to_ten, R"({"n": 0})", true},
      {zero_to_ten, R"({"n": 10})", true},
      {zero_to_ten, R"({"n": 10.5})", false},
      {zero_to_ten, R"({})", false},
      {unbounded, R"({"n": -1e300})", true},
      {unbounded, R"({})", true},
      {up_to_ten, R"({})", false},
      {up_to_ten, R"({"n": 18446744073709551615})", false},
  });
}

TEST(FilterMatching, DateRange) {
  const char* unbounded = R"({"type": "date_range", "field_name": "d"})";
  // An empty from_date excludes no dated item, yet it still counts as a given bound: an item
  // without the field fails here, though it passes the filter with no bounds.
  const char* empty_from = R"({"type": "date_range", "field_name": "d", "from_date": ""})";
  // A bare date means its midnight, so this range ends at 2024-11-04 00:00:00. The item at exactly
  // that time passes, and the one at 10:00 the same day does not.
  const char* to_day = R"({"type": "date_range", "field_name": "d", "to_date": "2024-11-04"})";
  const char* since_2023 = R"({"type": "date_range", "field_name": "d", "from_date": "2023-01-01T00:00:00Z"})";
  const char* until_2023 = R"({"type": "date_range", "field_name": "d", "to_date": "2023-01-01T00:00:00Z"})";
  // A bound that cannot be read leaves its side open: the year 1900 passes here, and the last
  // second of 9999 passes the unreadable to_date below.
  const char* bad_from = R"({"type": "date_range", "field_name": "d", "from_date": "yesterday"})";
  const char* bad_to = R"({"type": "date_range", "field_name": "d", "to_date": "tomorrow"})";
  const char* year_2024 =
      R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01", "to_date": "2024-12-31 23:59:59"})";
  // An unreadable item date passes since_2023 and fails until_2023, because the present lies after
  // both limits. These two expectations rest on the clock of the machine running the test.
  expect_matches({
      {unbounded, R"({"d": "not a date"})", true},
      {unbounded, R"({})", true},
      {empty_from, R"({"d": "2024-11-04"})", true},
      {empty_from, R"({})", false},
      {to_day, R"({"d": "2024-11-04T00:00:00Z"})", true},
      {to_day, R"({"d": "2024-11-04T10:00:00Z"})", false},
      {to_day, R"({})", false},
      // Texts that cannot be read count as the moment of the test.
      {since_2023, R"({"d": "2024-11-04T10:20:30.123Z"})", true},
      {since_2023, R"({"d": "2024-11-04T10:20:30+02:00"})", true},
      {until_2023, R"({"d": "2024-11-04T10:20:30.123Z"})", false},
      {until_2023, R"({"d": "2022-12-31 23:59:59"})", true},
      {bad_from, R"({"d": "1900-01-01"})", true},
      {bad_to, R"({"d": "9999-12-31T23:59:59"})", true},
      {year_2024, R"({"d": "2024-06-30"})", true},
      {year_2024, R"({"d": "2023-12-31T23:59:59Z"})", false},
      {year_2024, R"({"d": "2025-01-01"})", false},
  });
}

// The kind of the value is checked even when the filter would accept anything: a string list
// without values and a range without bounds still refuse a wrong type.
TEST(FilterMatching, WrongKindOfValueIsACallerError) {
  struct Case {
    const char* filter;
    const char* item;
    const char* message;
  } cases[] = {
      {R"({"type": "string", "field_name": "s", "value": "open"})", R"({"s": 5})", "Field value 5 is not a string"},
      {R"({"type": "string", "field_name": "s", "value": "open"})", R"({"s": true})",
       "Field value True is not a string"},
      {R"({"type": "string_list", "field_name": "s"})", R"({"s": 5})", "Field value 5 is not a string"},
      {R"({"type": "string_list", "field_name": "s"})", R"({"s": ["a"]})", R"(Field value ["a"] is not a string)"},
      {R"({"type": "number", "field_name": "n", "value": 3})", R"({"n": "3"})", "Field value 3 is not a number"},
      {R"({"type": "number_list", "field_name": "n"})", R"({"n": "x"})", "Field value x is not a number"},
      {R"({"type": "number_range", "field_name": "n"})", R"({"n": "x"})", "Field value x is not a number"},
      {R"({"type": "number_range", "field_name": "n"})", R"({"n": {"a": 1}})", R"(Field value {"a":1} is not a number)"},
      {R"({"type": "date_range", "field_name": "d"})", R"({"d": 1700000000})",
       "Field value 1700000000 is not a date"},
      {R"({"type": "date_range", "field_name": "d"})", R"({"d": 2.5})", "Field value 2.5 is not a date"},
      {R"({"type": "date_range", "field_name": "d"})", R"({"d": false})", "Field value False is not a date"},
  };
  for (const auto& c : cases) {
    const auto filter = CustomFieldFilter::from_json(J(c.filter));
    try {
      filter.apply(J(c.item));
      // ADD_FAILURE records the miss and lets the loop go on, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.filter << " on " << c.item;
    } catch (const FilterValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      // The status blames the request and not the server, as the filter does not suit the data it
      // was sent for.
      EXPECT_EQ(error.status_code(), 400);
    }
  }
  // The error is a VaxoException, so the request answers 400 with the message.
  const auto filter = CustomFieldFilter::from_json(J(R"({"type": "string", "field_name": "s", "value": "x"})"));
  EXPECT_THROW(filter.apply(J(R"({"s": 1})")), vaxo_core::VaxoException);
}

// ---------------------------------------------------------------- application

const char* kHeadersData = R"([
  {"creator": "johndoe", "status": "open", "payload": {"headers": [{"name": "Received", "value": "..."}, {"name": "X-Received", "value": "..."}]}},
  {"creator": "john", "status": "closed", "payload": {"headers": [{"name": "Received", "value": "..."}]}},
  {"creator": "johndoe", "status": "closed", "payload": {"headers": [{"name": "X-Received", "value": "..."}]}}
])";
// The first filter has a root, so it thins out the headers list inside each item; the second has
// none and decides which items stay.
const char* kHeadersFilters = R"([
  {"type": "string_list", "root": "payload.headers", "field_name": "name", "values": ["Received"]},
  {"type": "string", "field_name": "creator", "value": "johndoe"}
])";

TEST(FilterApplication, WorkedExample) {
  const Json data = J(kHeadersData);
  // A separate copy for comparison, since the call below could only betray a change against an
  // untouched original.
  const Json original = data;
  const auto fs = filters(kHeadersFilters);
  // The first item loses its X-Received header. The second is dropped for its creator "john". The
  // third keeps its place with an empty headers list, because pruning a nested list does not
  // remove the item that holds it.
  const Json expected = J(R"([
    {"creator": "johndoe", "status": "open", "payload": {"headers": [{"name": "Received", "value": "..."}]}},
    {"creator": "johndoe", "status": "closed", "payload": {"headers": []}}
  ])");
  EXPECT_EQ(filter_items_by_custom_fields(data, fs), expected);
  EXPECT_EQ(data, original);  // the caller's data is unchanged
  // Passes a temporary, which the function may take over, and has to give the same result as the
  // call on constant data.
  EXPECT_EQ(filter_items_by_custom_fields(Json(data), fs), expected);

  // A single map: pruned, never judged by the regular filter, never removed.
  const Json single = J(R"({"creator": "john", "status": "closed", "payload": {"headers":
                            [{"name": "Received", "value": "..."}, {"name": "X-Received", "value": "..."}]}})");
  // The creator is "john", which the second filter would reject in a list; a single map is
  // returned all the same, with only its headers pruned.
  const Json pruned = filter_items_by_custom_fields(single, fs);
  EXPECT_EQ(pruned["payload"]["headers"], J(R"([{"name": "Received", "value": "..."}])"));
  EXPECT_EQ(pruned["creator"], "john");
  EXPECT_EQ(single["payload"]["headers"].size(), 2u);
}

TEST(FilterApplication, DataShapes) {
  const auto regular = filters(R"([{"type": "string", "field_name": "creator", "value": "johndoe"}])");
  const auto rooted = filters(kHeadersFilters);
  const std::vector<CustomFieldFilter> none;
  // The filters are held by pointer, so the cases can share three lists that outlive the table.
  struct Case {
    const char* data;
    const std::vector<CustomFieldFilter>* filters;
    const char* expected;
  } cases[] = {
      {kHeadersData, &none, kHeadersData},
      {R"("text")", &rooted, R"("text")"},
      {"42", &rooted, "42"},
      {"null", &regular, "null"},
      {"[]", &rooted, "[]"},
      {R"({"creator": "john"})", &regular, R"({"creator": "john"})"},
      // An element that is not a map stops regular filtering; root pruning still happened.
      {R"([{"creator": "john", "payload": {"headers": [{"name": "X"}]}}, "text"])", &rooted,
       R"([{"creator": "john", "payload": {"headers": []}}, "text"])"},
      {R"([{"creator": "john"}, [1, 2]])", &regular, R"([{"creator": "john"}, [1, 2]])"},
      {R"([{"creator": "john"}, null])", &regular, R"([{"creator": "john"}, null])"},
      // Root paths ending elsewhere than at a list change nothing; non-map elements of the
      // pruned list are dropped.
      {R"([{"creator": "johndoe", "payload": {"headers": {"name": "X"}}}])", &rooted,
       R"([{"creator": "johndoe", "payload": {"headers": {"name": "X"}}}])"},
      {R"([{"creator": "johndoe", "payload": null}, {"creator": "johndoe"}])", &rooted,
       R"([{"creator": "johndoe", "payload": null}, {"creator": "johndoe"}])"},
      {R"([{"creator": "johndoe", "payload": {"headers": [{"name": "Received"}, "x", 3, [], {"name": "Other"}]}}])",
       &rooted, R"([{"creator": "johndoe", "payload": {"headers": [{"name": "Received"}]}}])"},
  };
  for (const auto& c : cases) {
    // The first call gives a temporary and the second a constant value, so both ways of passing
    // data go through every shape.
    EXPECT_EQ(filter_items_by_custom_fields(J(c.data), *c.filters), J(c.expected)) << c.data;
    const Json kept = J(c.data);
    EXPECT_EQ(filter_items_by_custom_fields(kept, *c.filters), J(c.expected)) << c.data;
  }
}

TEST(FilterApplication, RootPathsThroughListsAndGroups) {
  // The path goes through two lists, payload.parts and then headers in each part, and one part is
  // a text that the path cannot enter.
  const Json data = J(R"([{"id": 1, "payload": {"parts": [
      {"headers": [{"name": "A", "v": 1}, {"name": "B", "v": 2}, {"name": "A", "v": 3}]},
      "not a map",
      {"headers": [{"name": "B", "v": 4}]}]}}])");
  // Two filters of one root path must both accept; the list carrying the path keeps its elements.
  const auto same_root = filters(R"([
      {"type": "string", "root": "payload.parts.headers", "field_name": "name", "value": "a"},
      {"type": "number_range", "root": "payload.parts.headers", "field_name": "v", "from_value": 2}])");
  EXPECT_EQ(filter_items_by_custom_fields(data, same_root)[0]["payload"]["parts"],
            J(R"([{"headers": [{"name": "A", "v": 3}]}, "not a map", {"headers": []}])"));

  // Different root paths act one after the other; an empty root is a regular filter.
  const auto groups = filters(R"([
      {"type": "number", "root": "payload.parts", "field_name": "missing", "value": 1},
      {"type": "number", "root": "", "field_name": "id", "value": 2}])");
  EXPECT_EQ(filter_items_by_custom_fields(data, groups), Json::array());
  // Now both accept: id is 1 and the missing field passes the empty number list. Of the three
  // parts the text "not a map" is dropped, because here the pruned list is parts itself.
  const auto groups_keep = filters(R"([
      {"type": "number_list", "root": "payload.parts", "field_name": "missing"},
      {"type": "number", "root": "", "field_name": "id", "value": 1}])");
  // "parts" pruned to its map elements (a missing value passes an empty number list).
  EXPECT_EQ(filter_items_by_custom_fields(data, groups_keep)[0]["payload"]["parts"].size(), 2u);
}

TEST(FilterApplication, RegularFiltersRunOneAfterAnother) {
  // Filter by filter over the whole list: the first filter's error on the second item comes
  // before the second filter's error on the first item; a rejected item is not asked again.
  const auto fs = filters(R"([
      {"type": "string", "field_name": "a", "value": "x"},
      {"type": "number", "field_name": "b", "value": 1}])");
  try {
    // Going item by item would report "bad" from the first item. The first filter sees both items
    // before the second filter starts, so the 7 is met first.
    filter_items_by_custom_fields(J(R"([{"a": "x", "b": "bad"}, {"a": 7}])"), fs);
    FAIL() << "expected an error";
  } catch (const FilterValueError& error) {
    EXPECT_STREQ(error.what(), "Field value 7 is not a string");
  }
  // The first item is rejected for its "y", so its unusable b is never read and raises no error.
  EXPECT_EQ(filter_items_by_custom_fields(J(R"([{"a": "y", "b": "bad"}, {"a": "x", "b": 1}])"), fs),
            J(R"([{"a": "x", "b": 1}])"));
  // The caller's data stays as it was when a filter fails.
  const Json data = J(kHeadersData);
  // Every header name is a text, so a number filter fails at the first one, in the middle of
  // pruning.
  const auto failing = filters(R"([{"type": "number", "root": "payload.headers", "field_name": "name", "value": 1}])");
  EXPECT_THROW(filter_items_by_custom_fields(data, failing), FilterValueError);
  // The data is compared with a fresh parse, so a header list that was changed before the error
  // would be noticed.
  EXPECT_EQ(data, J(kHeadersData));
}

}  // namespace
