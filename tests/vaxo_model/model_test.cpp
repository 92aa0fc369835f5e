#include "vaxo_model/model.h"
#include "vaxo_model/module_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

using namespace vaxo_model;

namespace testrec {

struct ExposedDefaultHeaders : Record {
  std::string x_api_key;
  std::optional<std::string> authorization;
  std::optional<std::string> x_vaxo_integration;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::string> user_agent;
  std::optional<std::string> x_forwarded_for;
  std::optional<std::string> x_forwarded_proto;
  VAXO_RECORD(ExposedDefaultHeaders, Record, "Exposed default headers.",
              VAXO_FIELD(x_api_key, "The API key for authentication. Required in most cases for authentication as the API Key identifies the client.").default_value(""),
              VAXO_FIELD(authorization, "The authorization header. If using master key, this header is not required. Otherwise, it is required to authenticate the user."),
              VAXO_FIELD(x_vaxo_integration, "The x-vaxo-integration header to select integration based on the user identifier. This header is optional, if not provided, the default integration will be used."),
              VAXO_FIELD(content_type, "The content type header."), VAXO_FIELD(accept, "The accept header."),
              VAXO_FIELD(user_agent, "The user agent header."), VAXO_FIELD(x_forwarded_for, "The x-forwarded-for header"),
              VAXO_FIELD(x_forwarded_proto, "The x-forwarded-proto header"));
};

enum class FilterType { DATE_RANGE, STRING, STRING_LIST, NUMBER };
VAXO_ENUM(FilterType, "Filter type enum for discriminated union.", {FilterType::DATE_RANGE, "date_range"},
          {FilterType::STRING, "string"}, {FilterType::STRING_LIST, "string_list"}, {FilterType::NUMBER, "number"});

struct BaseCustomFieldFilter : Record {
  std::string field_name;
  std::optional<std::string> root;
  VAXO_RECORD(BaseCustomFieldFilter, Record, "Base class for all custom field filters.",
              VAXO_FIELD(field_name, "Name of the field (case-sensitive). Supports dot notation for nested fields (e.g., 'creator.age')"),
              VAXO_FIELD(root, "Optional root path to array. If set, array elements are filtered before applying filter to item."));
};

struct StringFilter : BaseCustomFieldFilter {
  EnumLiteral<FilterType::STRING> type;
  std::string value;
  std::optional<bool> ignore_case = true;
  VAXO_RECORD(StringFilter, BaseCustomFieldFilter, "Filter items by string value.", VAXO_FIELD(type),
              VAXO_FIELD(value, "Value to filter by"),
              VAXO_FIELD(ignore_case, "Ignore case when filtering").default_value(true));
};

struct StringListFilter : BaseCustomFieldFilter {
  EnumLiteral<FilterType::STRING_LIST> type;
  std::vector<std::string> values;
  VAXO_RECORD(StringListFilter, BaseCustomFieldFilter, "Filter items by a list of string values.", VAXO_FIELD(type),
              VAXO_FIELD(values, "List of values to filter by").default_value({}));
};

struct NumberFilter : BaseCustomFieldFilter {
  EnumLiteral<FilterType::NUMBER> type;
  double value = 0;
  VAXO_RECORD(NumberFilter, BaseCustomFieldFilter, "Filter items by a number.\n\nArgs:\n    value: Value to filter by",
              VAXO_FIELD(type), VAXO_FIELD(value, "Value to filter by"));
};

using FilterUnion = TaggedUnion<"type", StringFilter, StringListFilter, NumberFilter>;

struct CustomFieldFilter {
  FilterUnion root;
  VAXO_ROOT_RECORD(CustomFieldFilter, root, "Root model for all filter types that uses discriminated union.");
};

struct SearchRequest : Record {
  std::string query;
  std::int64_t max_results = 10;
  std::optional<std::string> cursor;
  std::vector<std::string> labels;
  std::optional<std::vector<CustomFieldFilter>> response_filters;
  VAXO_RECORD(SearchRequest, Record, "Search request.", VAXO_FIELD(query, "Query").max_length(10),
              VAXO_FIELD(max_results, "Page size").default_value(10).ge(1).le(100),
              VAXO_FIELD(cursor, "Cursor").pattern("^[a-z]+$"),
              VAXO_FIELD(labels, "Labels").default_value({}).max_items(2),
              VAXO_FIELD(response_filters, "Filters"));
};

// Record-level validator on the raw input, literal tag, field validator, plain union.
struct Oauth2AuthorizationRequest : Record {
  Literal<"oauth2"> auth_type;
  std::string callback_url;
  static void validate_before(Json& data) {
    if (data.is_object() && !data.contains("auth_type")) data["auth_type"] = "oauth2";
  }
  VAXO_RECORD(Oauth2AuthorizationRequest, Record, "Request model for authorization callback.", VAXO_FIELD(auth_type),
              VAXO_FIELD(callback_url));
};
struct CustomConfigurationRequest : Record {
  Literal<"custom"> auth_type;
  std::map<std::string, Json> configuration;
  VAXO_RECORD(CustomConfigurationRequest, Record, "Request model for custom configuration callback.",
              VAXO_FIELD(auth_type), VAXO_FIELD(configuration));
};
using AuthorizationRequest = std::variant<Oauth2AuthorizationRequest, CustomConfigurationRequest>;

struct Validated : Record {
  std::string name;
  std::int64_t low = 0;
  std::int64_t high = 0;
  void validate_after() {
    if (low > high) throw ValueError("low must not exceed high");
  }
  VAXO_RECORD(Validated, Record, "", VAXO_FIELD(name).validator([](std::string s) {
                if (s.empty()) throw ValueError("name must not be empty");
                for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return s;
              }),
              VAXO_FIELD(low).default_value(0), VAXO_FIELD(high).default_value(0));
};

struct Hooked : Record {
  std::vector<std::string> items;
  Json serialize_model() const { return {{"count", items.size()}}; }
  VAXO_RECORD(Hooked, Record, "", VAXO_FIELD(items));
};

struct Aliased : Record {
  std::string from_;
  std::optional<Date> day;
  std::optional<DateTime> at;
  VAXO_RECORD(Aliased, Record, "", VAXO_FIELD(from_).alias("from"), VAXO_FIELD(day), VAXO_FIELD(at));
};

// A list of plain unions, and a validator that quotes what it refuses.
struct Tally : Record {
  std::vector<std::variant<std::int64_t, bool>> counts;
  std::string note;
  VAXO_RECORD(Tally, Record, "", VAXO_FIELD(counts).default_value({}),
              VAXO_FIELD(note).default_value("").validator([](std::string& s) {
                if (s.starts_with("bad")) throw ValueError("not a note: " + s);
              }));
};

}  // namespace testrec

using namespace testrec;

namespace {
// The error a function throws.
std::optional<ValidationError> failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValidationError& e) {
    return e;
  }
  ADD_FAILURE() << "no ValidationError";
  return std::nullopt;
}

std::vector<ErrorDetail> errors_of(const std::function<void()>& f) {
  auto e = failure_of(f);
  return e ? e->errors() : std::vector<ErrorDetail>{};
}
}  // namespace

TEST(ModelScalars, TableOfInputsPerKind) {
  struct Case {
    TypePtr type;
    Json in;
    Json expected;            // normalised value when valid
    std::string error_type;   // empty when valid
    std::string error_msg;
  };
  const std::vector<Case> cases = {
      {TypeDesc::string(), "a", "a", "", ""},
      {TypeDesc::string(), 5, nullptr, "string_type", "Input should be a valid string"},
      {TypeDesc::string(), nullptr, nullptr, "string_type", "Input should be a valid string"},
      {TypeDesc::integer(), 7, 7, "", ""},
      {TypeDesc::integer(), " 12 ", 12, "", ""},
      {TypeDesc::integer(), 3.0, 3, "", ""},
      {TypeDesc::integer(), 3.5, nullptr, "int_from_float", "Input should be a valid integer, got a number with a fractional part"},
      {TypeDesc::integer(), "x1", nullptr, "int_parsing", "Input should be a valid integer, unable to parse string as an integer"},
      {TypeDesc::integer(), Json::array(), nullptr, "int_type", "Input should be a valid integer"},
      {TypeDesc::number(), 3, 3, "", ""},
      {TypeDesc::number(), "2.5", 2.5, "", ""},
      {TypeDesc::number(), "abc", nullptr, "float_parsing", "Input should be a valid number, unable to parse string as a number"},
      {TypeDesc::boolean(), "yes", true, "", ""},
      {TypeDesc::boolean(), 0, false, "", ""},
      {TypeDesc::boolean(), "maybe", nullptr, "bool_parsing", "Input should be a valid boolean, unable to interpret input"},
      {TypeDesc::boolean(), 2.5, nullptr, "bool_type", "Input should be a valid boolean"},
      {TypeDesc::list_of(TypeDesc::integer()), Json::array({1, "2"}), Json::array({1, 2}), "", ""},
      {TypeDesc::list_of(TypeDesc::integer()), "1", nullptr, "list_type", "Input should be a valid list"},
      {TypeDesc::map_of(TypeDesc::any()), Json::object(), Json::object(), "", ""},
      {TypeDesc::map_of(TypeDesc::any()), "x", nullptr, "dict_type", "Input should be a valid dictionary"},
      {TypeDesc::optional_of(TypeDesc::string()), nullptr, nullptr, "", ""},
      {TypeDesc::enumeration("E", {"a", "b", "c"}), "b", "b", "", ""},
      {TypeDesc::enumeration("E", {"a", "b", "c"}), "B", nullptr, "enum", "Input should be 'a', 'b' or 'c'"},
      {TypeDesc::literal({"oauth2"}), "custom", nullptr, "literal_error", "Input should be 'oauth2'"},
      {TypeDesc::date(), "2024-02-29", "2024-02-29", "", ""},
      {TypeDesc::date(), "2023-02-29", nullptr, "date_from_datetime_parsing", "Input should be a valid date or datetime, invalid date format"},
      {TypeDesc::date_time(), "2024-01-01T10:20:30+02:00", "2024-01-01T10:20:30+02:00", "", ""},
      {TypeDesc::date_time(), "2024-01-01 10:20:30.5z", "2024-01-01T10:20:30.500000Z", "", ""},
      {TypeDesc::date_time(), "2024-01-01T25:00", nullptr, "datetime_from_date_parsing", "Input should be a valid datetime or date, invalid datetime format"},
      {TypeDesc::any(), Json{{"k", 1}}, Json{{"k", 1}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->text() + " <- " + c.in.dump());
    ErrorList list;
    ParseContext ctx(list, "f");
    bool ok;
    Json out = validate_value(*c.type, c.in, ctx, ok);
    const auto& errors = list.listed();
    if (c.error_type.empty()) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(out, c.expected);
    } else {
      ASSERT_FALSE(ok);
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(errors[0].type, c.error_type);
      EXPECT_EQ(errors[0].msg, c.error_msg);
      EXPECT_EQ(errors[0].loc, Json::array({"f"}));
    }
  }
}

TEST(ModelRecords, ThreeBadFieldsAreAllReported) {
  Json in = {{"query", "far too long text"}, {"max_results", 500}, {"labels", {"a", "b", "c"}}, {"unknown", 1}};
  auto errors = errors_of([&] { parse<SearchRequest>(in, "request"); });
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].to_json(), (Json{{"loc", {"request", "query"}},
                                       {"msg", "String should have at most 10 characters"},
                                       {"type", "string_too_long"}}));
  EXPECT_EQ(errors[1].to_json(), (Json{{"loc", {"request", "max_results"}},
                                       {"msg", "Input should be less than or equal to 100"},
                                       {"type", "less_than_equal"}}));
  EXPECT_EQ(errors[2].type, "too_long");
  EXPECT_EQ(errors[2].msg, "List should have at most 2 items after validation, not 3");

  auto missing = errors_of([] { parse<SearchRequest>(Json{{"cursor", "ABC"}}); });
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].to_json(), (Json{{"loc", {"query"}}, {"msg", "Field required"}, {"type", "missing"}}));
  EXPECT_EQ(missing[1].type, "string_pattern_mismatch");
  EXPECT_EQ(missing[1].msg, "String should match pattern '^[a-z]+$'");
}

TEST(ModelRecords, ParseDumpDefaultsAndOptions) {
  auto r = parse<SearchRequest>(Json{{"query", "abc"}});
  EXPECT_EQ(r.max_results, 10);
  EXPECT_FALSE(r.cursor.has_value());
  EXPECT_EQ(dump(r), (Json{{"query", "abc"}, {"max_results", 10}, {"cursor", nullptr}, {"labels", Json::array()},
                           {"response_filters", nullptr}}));
  std::set<std::string, std::less<>> exclude{"labels"};
  EXPECT_EQ(dump(r, {.exclude = &exclude, .exclude_none = true}), (Json{{"query", "abc"}, {"max_results", 10}}));

  auto a = parse<Aliased>(Json{{"from", "x"}, {"from_", "ignored"}, {"day", "2024-05-01"}, {"at", 0}});
  EXPECT_EQ(a.from_, "x");
  EXPECT_EQ(dump(a, {.by_alias = true}), (Json{{"from", "x"}, {"day", "2024-05-01"}, {"at", "1970-01-01T00:00:00Z"}}));
  EXPECT_EQ(dump(a).begin().key(), "from_");
  EXPECT_EQ(json_schema<Aliased>()["properties"].begin().key(), "from");
}

TEST(ModelRecords, ValidatorsAndHooks) {
  auto v = parse<Validated>(Json{{"name", "abc"}, {"low", 1}, {"high", 2}});
  EXPECT_EQ(v.name, "ABC");  // replaced by the field validator
  auto e1 = errors_of([] { parse<Validated>(Json{{"name", ""}}); });
  ASSERT_EQ(e1.size(), 1u);
  EXPECT_EQ(e1[0].to_json(), (Json{{"loc", {"name"}}, {"msg", "Value error, name must not be empty"}, {"type", "value_error"}}));
  auto e2 = errors_of([] { parse<Validated>(Json{{"name", "a"}, {"low", 3}, {"high", 2}}, "body"); });
  ASSERT_EQ(e2.size(), 1u);
  EXPECT_EQ(e2[0].loc, Json::array({"body"}));
  EXPECT_EQ(e2[0].msg, "Value error, low must not exceed high");

  Hooked h;
  h.items = {"a", "b"};
  EXPECT_EQ(dump(h), (Json{{"count", 2}}));
  EXPECT_EQ(Hooked::record_type()->parse(Json{{"items", {"x"}}}).dump(), (Json{{"count", 1}}));
}

TEST(ModelUnions, PlainUnionLeftToRightWithBeforeValidator) {
  Json body = {{"callback_url", "https://x"}, {"configuration", Json::object()}};
  auto r = parse<AuthorizationRequest>(body);
  ASSERT_TRUE(std::holds_alternative<Oauth2AuthorizationRequest>(r));
  EXPECT_EQ(body.contains("auth_type"), false);  // the before-validator worked on a copy
  EXPECT_EQ(dump(r), (Json{{"auth_type", "oauth2"}, {"callback_url", "https://x"}}));

  auto c = parse<AuthorizationRequest>(Json{{"configuration", {{"k", 1}}}});
  ASSERT_TRUE(std::holds_alternative<CustomConfigurationRequest>(c));
  auto c2 = parse<AuthorizationRequest>(Json{{"auth_type", "custom"}, {"callback_url", "u"}, {"configuration", Json::object()}});
  EXPECT_TRUE(std::holds_alternative<CustomConfigurationRequest>(c2));

  auto errors = errors_of([] { parse<AuthorizationRequest>(Json{{"auth_type", "OAuth2"}, {"callback_url", "u"}}); });
  ASSERT_EQ(errors.size(), 3u);  // literal of the first member, literal + missing of the second
  EXPECT_EQ(errors[0].loc, Json::array({"Oauth2AuthorizationRequest", "auth_type"}));
  EXPECT_EQ(errors[0].type, "literal_error");
  EXPECT_EQ(errors[2].loc, Json::array({"CustomConfigurationRequest", "configuration"}));
}

TEST(ModelUnions, TaggedUnionChoosesByTag) {
  auto f = parse<CustomFieldFilter>(Json{{"type", "string_list"}, {"field_name", "status"}});
  const auto* sl = std::get_if<StringListFilter>(&f.root.as_variant());
  ASSERT_NE(sl, nullptr);
  EXPECT_TRUE(sl->values.empty());
  EXPECT_EQ(dump(f), (Json{{"field_name", "status"}, {"root", nullptr}, {"type", "string_list"}, {"values", Json::array()}}));

  auto n = parse<CustomFieldFilter>(Json{{"type", "number"}, {"field_name", "a"}, {"value", 3}});
  EXPECT_EQ(std::get<NumberFilter>(n.root.as_variant()).value, 3.0);

  struct Bad {
    Json in;
    Json loc;
    std::string type;
  };
  for (const auto& b : std::vector<Bad>{
           {{{"field_name", "status"}, {"value", "open"}}, Json::array(), "union_tag_not_found"},
           {{{"type", "STRING"}, {"field_name", "s"}, {"value", "open"}}, Json::array(), "union_tag_invalid"},
           {{{"type", "string"}, {"field_name", "status"}}, Json::array({"string", "value"}), "missing"},
           {{{"type", "string_list"}, {"field_name", "s"}, {"values", nullptr}}, Json::array({"string_list", "values"}), "list_type"},
       }) {
    SCOPED_TRACE(b.in.dump());
    auto errors = errors_of([&] { parse<CustomFieldFilter>(b.in); });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].loc, b.loc);
    EXPECT_EQ(errors[0].type, b.type);
  }
  auto e = errors_of([] { parse<CustomFieldFilter>(Json{{"type", "x"}, {"field_name", "s"}}); });
  EXPECT_EQ(e[0].msg, "Input tag 'x' found using 'type' does not match any of the expected tags: 'string', 'string_list', 'number'");
  // Nested in a list field of a request, with the location through the list.
  auto nested = errors_of([] {
    parse<SearchRequest>(Json{{"query", "q"}, {"response_filters", {{{"type", "number"}, {"field_name", "a"}, {"value", "x"}}}}}, "body");
  });
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].loc, (Json{"body", "response_filters", 0, "number", "value"}));
}

namespace {
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  out.push_back(text.substr(start));
  return out;
}
}  // namespace

TEST(ModelErrors, TheFirstHundredAreListedInOrderAndTheRestCounted) {
  const auto many = [](std::size_t n, const Json& item) { return Json(std::vector<Json>(n, item)); };
  const RecordTypePtr runtime = make_record_type("Ids", {{.name = "ids", .type = TypeDesc::list_of(TypeDesc::integer())}});
  struct Case {
    const char* what;
    std::function<void()> parse;
    std::size_t total;
    std::function<Json(std::size_t)> loc;  // of the i-th error
  } cases[] = {
      {"compiled record, list of tagged unions",
       [&] { parse<SearchRequest>(Json{{"query", "q"}, {"response_filters", many(250, "a")}}, "body"); }, 250,
       [](std::size_t i) { return Json{"body", "response_filters", i}; }},
      {"run-time record", [&] { runtime->parse(Json{{"ids", many(250, "x")}}, "body"); }, 250,
       [](std::size_t i) { return Json{"body", "ids", i}; }},
      {"exactly the bound", [&] { runtime->parse(Json{{"ids", many(100, "x")}}, "body"); }, 100,
       [](std::size_t i) { return Json{"body", "ids", i}; }},
      // Two errors an item, one per member: the bound falls inside an item's union.
      {"plain unions in a list", [&] { parse<Tally>(Json{{"counts", many(80, "x")}}); }, 160,
       [](std::size_t i) { return Json{"counts", i / 2, i % 2 == 0 ? "int" : "bool"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = failure_of(c.parse);
    ASSERT_TRUE(e);
    const std::size_t listed = std::min<std::size_t>(c.total, ErrorList::kMaxListed);
    EXPECT_EQ(e->list().size(), c.total);
    ASSERT_EQ(e->errors().size(), listed);
    for (std::size_t i = 0; i < listed; ++i) ASSERT_EQ(e->errors()[i].loc, c.loc(i)) << i;

    const Json answer = e->to_json();
    const std::vector<std::string> lines = lines_of(e->what());
    EXPECT_EQ(lines.front(), std::to_string(c.total) + " validation errors");
    if (c.total == listed) {
      EXPECT_EQ(answer.size(), listed);
      EXPECT_EQ(lines.size(), listed + 1);
      continue;
    }
    // One more entry of the same shape says how many were left out.
    ASSERT_EQ(answer.size(), listed + 1);
    const std::string rest = std::to_string(c.total - listed) + " more validation errors were not listed";
    EXPECT_EQ(answer.back(), (Json{{"loc", Json::array()}, {"msg", rest}, {"type", "too_many_errors"}}));
    EXPECT_EQ(answer[listed - 1], e->errors().back().to_json());
    ASSERT_EQ(lines.size(), listed + 2);
    EXPECT_EQ(lines.back(), rest);
  }
}

TEST(ModelErrors, LocationsAndMessagesQuoteTheInputWithinBounds) {
  const auto wide = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\u00e9";  // two bytes each
    return out;
  };
  const auto key = [&](std::size_t i) { return std::to_string(i) + wide(150); };
  // Whole characters only, "..." included in the bound.
  const auto clipped_key = [&](std::size_t i) {
    const std::string digits = std::to_string(i);
    return digits + wide((kMaxKeyBytes - 3 - digits.size()) / 2) + "...";
  };

  // A wrong value 40 maps deep under long keys: the location's first 16 and last 15 parts.
  TypePtr type = TypeDesc::integer();
  Json in = "x";
  for (std::size_t i = 40; i-- > 0;) {
    type = TypeDesc::map_of(type);
    in = Json{{key(i), std::move(in)}};
  }
  ErrorList list;
  ParseContext ctx(list, "body");
  bool ok = true;
  validate_value(*type, in, ctx, ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(list.listed().size(), 1u);
  const Json& loc = list.listed()[0].loc;
  ASSERT_EQ(loc.size(), kLocationHead + 1 + kLocationTail);
  EXPECT_EQ(loc[0], "body");
  for (std::size_t j = 1; j < kLocationHead; ++j) EXPECT_EQ(loc[j], clipped_key(j - 1)) << j;
  EXPECT_EQ(loc[kLocationHead], "...");
  for (std::size_t m = 0; m < kLocationTail; ++m) EXPECT_EQ(loc[kLocationHead + 1 + m], clipped_key(40 - kLocationTail + m)) << m;
  EXPECT_EQ(list.listed()[0].type, "int_parsing");

  // A tag of 10,000 characters, and a validator quoting 5,000.
  auto tag = failure_of([] { parse<CustomFieldFilter>(Json{{"type", std::string(10000, 't')}, {"field_name", "s"}}); });
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->errors().at(0).msg, "Input tag '" + std::string(kMaxKeyBytes - 3, 't') +
                                         "...' found using 'type' does not match any of the expected tags: 'string', "
                                         "'string_list', 'number'");
  const std::string note = "bad" + std::string(5000, 'n');
  auto quoted = failure_of([&] { parse<Tally>(Json{{"note", note}}); });
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->errors().at(0).msg, ("Value error, not a note: " + note).substr(0, kMaxMessageBytes - 3) + "...");
  EXPECT_LT(std::string(quoted->what()).size(), kMaxMessageBytes + 100);
}

TEST(ModelSchema, ExposedDefaultHeadersGolden) {
  Json expected = Json::parse(R"J({
    "description": "Exposed default headers.",
    "properties": {
      "x_api_key": {"default": "", "description": "The API key for authentication. Required in most cases for authentication as the API Key identifies the client.", "title": "X Api Key", "type": "string"},
      "authorization": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "The authorization header. If using master key, this header is not required. Otherwise, it is required to authenticate the user.", "title": "Authorization"},
      "x_vaxo_integration": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "The x-vaxo-integration header to select integration based on the user identifier. This header is optional, if not provided, the default integration will be used.", "title": "X Vaxo Integration"},
      "content_type": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "The content type header.", "title": "Content Type"},
      "accept": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "The accept header.", "title": "Accept"},
      "user_agent": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "The user agent header.", "title": "User Agent"},
      "x_forwarded_for": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "The x-forwarded-for header", "title": "X Forwarded For"},
      "x_forwarded_proto": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "The x-forwarded-proto header", "title": "X Forwarded Proto"}
    },
    "title": "ExposedDefaultHeaders",
    "type": "object"
  })J");
  Json got = json_schema<ExposedDefaultHeaders>();
  EXPECT_EQ(got.dump(), expected.dump());
  got["title"] = "changed";
  EXPECT_EQ(json_schema<ExposedDefaultHeaders>()["title"], "ExposedDefaultHeaders");  // a new document per call

  auto h = parse<ExposedDefaultHeaders>(Json{{"x_api_key", "k"}, {"x-api-key", "other"}, {"x_request_id", "1"}});
  EXPECT_EQ(h.x_api_key, "k");
  EXPECT_EQ(errors_of([] { parse<ExposedDefaultHeaders>(Json{{"x_api_key", nullptr}}); })[0].type, "string_type");
}

TEST(ModelSchema, StringFilterAndUnionGolden) {
  Json expected = Json::parse(R"J({
    "description": "Filter items by string value.",
    "properties": {
      "field_name": {"description": "Name of the field (case-sensitive). Supports dot notation for nested fields (e.g., 'creator.age')", "title": "Field Name", "type": "string"},
      "root": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "Optional root path to array. If set, array elements are filtered before applying filter to item.", "title": "Root"},
      "type": {"const": "string", "default": "string", "title": "Type", "type": "string"},
      "value": {"description": "Value to filter by", "title": "Value", "type": "string"},
      "ignore_case": {"anyOf": [{"type": "boolean"}, {"type": "null"}], "default": true, "description": "Ignore case when filtering", "title": "Ignore Case"}
    },
    "required": ["field_name", "value"],
    "title": "StringFilter",
    "type": "object"
  })J");
  EXPECT_EQ(json_schema<StringFilter>().dump(), expected.dump());

  Json u = json_schema<CustomFieldFilter>();
  EXPECT_EQ(u["title"], "CustomFieldFilter");
  EXPECT_EQ(u["discriminator"], (Json{{"mapping", {{"string", "#/$defs/StringFilter"}, {"string_list", "#/$defs/StringListFilter"}, {"number", "#/$defs/NumberFilter"}}}, {"propertyName", "type"}}));
  EXPECT_EQ(u["oneOf"][1], (Json{{"$ref", "#/$defs/StringListFilter"}}));
  EXPECT_EQ(u["$defs"]["NumberFilter"]["description"], "Filter items by a number.\n\nArgs:\n    value: Value to filter by");
  EXPECT_EQ(u.begin().key(), "$defs");

  Json s = json_schema<SearchRequest>();
  EXPECT_EQ(s["properties"]["max_results"], (Json{{"default", 10}, {"description", "Page size"}, {"maximum", 100}, {"minimum", 1}, {"title", "Max Results"}, {"type", "integer"}}));
  EXPECT_EQ(s["properties"]["cursor"]["anyOf"][0], (Json{{"pattern", "^[a-z]+$"}, {"type", "string"}}));
  EXPECT_EQ(s["properties"]["response_filters"]["anyOf"][0], (Json{{"items", {{"$ref", "#/$defs/CustomFieldFilter"}}}, {"type", "array"}}));
  EXPECT_TRUE(s["$defs"].contains("StringFilter"));
  EXPECT_EQ(json_schema<std::vector<std::string>>(), (Json{{"items", {{"type", "string"}}}, {"type", "array"}}));
  EXPECT_EQ(json_schema<FilterType>()["$defs"]["FilterType"]["enum"], (Json{"date_range", "string", "string_list", "number"}));
}

TEST(ModelRuntime, RecordFromFieldTableRoundTrip) {
  auto unit = TypeDesc::enumeration("Unit", {"celsius", "fahrenheit"});
  auto address = make_record_type("Send_EmailRequest_Address", {
      {.name = "city", .type = TypeDesc::string(), .description = "City"},
      {.name = "zip", .type = TypeDesc::optional_of(TypeDesc::integer()), .required = false, .default_value = nullptr},
  });
  auto req = make_record_type("Send_EmailRequest", {
      {.name = "to", .type = TypeDesc::string(), .description = "Recipient"},
      {.name = "address", .type = address->type()},
      {.name = "items", .type = TypeDesc::list_of(address->type()), .required = false, .default_value = Json::array()},
      {.name = "unit", .type = TypeDesc::optional_of(unit), .required = false, .default_value = "celsius"},
  }, SearchRequest::record_type(), "desc");
  EXPECT_TRUE(req->derives_from(*SearchRequest::record_type()));
  EXPECT_EQ(req->fields().size(), 9u);  // base fields first
  EXPECT_EQ(req->fields()[5].name, "to");

  Json in = {{"query", "q"}, {"to", "a@b"}, {"address", {{"city", "Oslo"}, {"zip", "123"}, {"x", 1}}}, {"unit", "fahrenheit"}};
  RecordValue v = req->parse(in);
  ASSERT_NE(v.get<Json>(), nullptr);
  Json out = v.dump({.exclude_none = true});
  EXPECT_EQ(out, (Json{{"query", "q"}, {"max_results", 10}, {"labels", Json::array()}, {"to", "a@b"},
                       {"address", {{"city", "Oslo"}, {"zip", 123}}}, {"items", Json::array()}, {"unit", "fahrenheit"}}));
  EXPECT_EQ(req->parse(out).dump({.exclude_none = true}), out);

  auto errors = errors_of([&] { req->parse(Json{{"query", "q"}, {"address", {{"zip", "x"}}}, {"unit", "kelvin"}}, "body"); });
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].loc, (Json{"body", "to"}));
  EXPECT_EQ(errors[1].loc, (Json{"body", "address", "city"}));
  EXPECT_EQ(errors[2].loc, (Json{"body", "address", "zip"}));
  EXPECT_EQ(errors[3].type, "enum");

  Json s = req->json_schema();
  EXPECT_EQ(s["title"], "Send_EmailRequest");
  EXPECT_EQ(s["required"], (Json{"query", "to", "address"}));
  EXPECT_EQ(s["properties"]["address"], (Json{{"$ref", "#/$defs/Send_EmailRequest_Address"}}));
  EXPECT_EQ(s["properties"]["unit"]["anyOf"][0], (Json{{"$ref", "#/$defs/Unit"}}));
  EXPECT_EQ(s["$defs"]["Unit"], (Json{{"enum", {"celsius", "fahrenheit"}}, {"title", "Unit"}, {"type", "string"}}));
  EXPECT_EQ(s["$defs"]["Send_EmailRequest_Address"]["properties"]["city"], (Json{{"description", "City"}, {"title", "City"}, {"type", "string"}}));
  EXPECT_EQ(TypeDesc::union_of({TypeDesc::integer(), TypeDesc::string(), TypeDesc::integer()})->text(), "Union[int, str]");
  EXPECT_EQ(TypeDesc::optional_of(TypeDesc::list_of(address->type()))->text(), "Optional[list[Send_EmailRequest_Address]]");
}

// Records and enumerations carry the dotted module path of the file that declares (or makes)
// them; the qualified text form names it, the plain text form does not.
TEST(ModelTypes, ModulePathsAndQualifiedText) {
  struct FileCase {
    const char* file;
    const char* module;
  };
  // __FILE__ as the build maps it, absolute, or relative to a build directory (compiler caches).
  const std::vector<FileCase> files{
      {"vaxo_server_plugins/github/requests/common.h", "vaxo_server_plugins.github.requests.common"},
      {"/src/vaxo/vaxo_server_plugins/common/mimetypes.h", "vaxo_server_plugins.common.mimetypes"},
      {"/src/vaxo_other/x.h", ".src.vaxo_other.x"},
      {"../../../tests/vaxo_model/model_test.cpp", "tests.vaxo_model.model_test"},
      {"./tests/x_test.cpp", "tests.x_test"},
      {"a.b/c", "a.b.c"},
      {"main.cpp", "main"}};
  for (const auto& c : files) EXPECT_EQ(detail::module_of_file(c.file, "/src/vaxo/"), c.module) << c.file;

  const std::string here = "tests.vaxo_model.model_test";
  const auto filter = type_of<testrec::BaseCustomFieldFilter>();
  EXPECT_EQ(testrec::BaseCustomFieldFilter::record_type()->module(), here);
  EXPECT_EQ(type_of<testrec::FilterType>()->module, here);
  auto made = make_record_type("Made", {{.name = "filter", .type = filter}});
  EXPECT_EQ(made->module(), here);

  struct TextCase {
    TypePtr type;
    std::string qualified, plain;
  };
  const std::vector<TextCase> cases{
      {filter, here + ".BaseCustomFieldFilter", "BaseCustomFieldFilter"},
      {type_of<testrec::FilterType>(), "FilterType", "FilterType"},
      {type_of<std::optional<testrec::FilterType>>(), "Optional[" + here + ".FilterType]", "Optional[FilterType]"},
      {TypeDesc::map_of(TypeDesc::list_of(made->type())), "dict[str, list[" + here + ".Made]]", "dict[str, list[Made]]"},
      {TypeDesc::union_of({TypeDesc::string(), type_of<testrec::FilterType>(), TypeDesc::null()}),
       "Union[str, " + here + ".FilterType, None]", "Union[str, FilterType, None]"},
      {TypeDesc::literal({"a", "type"}), "Literal['a', 'type']", "Literal['a', 'type']"},
      {TypeDesc::map_of(TypeDesc::any()), "dict[str, Any]", "dict[str, Any]"},
      {TypeDesc::enumeration("Unit", {"c"}), "Unit", "Unit"},
      {TypeDesc::list_of(TypeDesc::enumeration("Unit", {"c"})), "list[Unit]", "list[Unit]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type->qualified_text(), c.qualified);
    EXPECT_EQ(c.type->text(), c.plain);
  }
}

// A record type's schema is built once, however many threads ask first, and is the schema that
// the type descriptor gives.
TEST(ModelSchema, RecordTypeSchemaIsBuiltOnce) {
  auto address = make_record_type("Address", {{.name = "city", .type = TypeDesc::string()}});
  auto type = make_record_type("Order", {{.name = "to", .type = address->type()},
                                         {.name = "unit", .type = TypeDesc::enumeration("Unit", {"kg", "lb"})}});
  std::vector<const Json*> seen(8, nullptr);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &type->json_schema(); });
    for (auto& t : threads) t.join();
  }
  for (const Json* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], json_schema(*type->type()));
  EXPECT_EQ((*seen[0])["properties"]["to"], (Json{{"$ref", "#/$defs/Address"}}));
}

// An enclosing schema takes a nested record's built schema and definitions as they are, but only
// where every name comes out as building them in place gives: distinct types with one name get
// "Name__2", records that refer to themselves or to each other are built in place, and every
// "$ref" names a definition of the document.
TEST(ModelSchema, EnclosingSchemasGiveEachNestedTypeItsOwnName) {
  auto refs_resolve = [](const Json& schema) {
    std::vector<std::string> missing;
    std::function<void(const Json&)> walk = [&](const Json& node) {
      if (node.is_object()) {
        if (auto r = node.find("$ref"); r != node.end()) {
          const std::string name = r->get<std::string>().substr(std::string("#/$defs/").size());
          if (!schema.contains("$defs") || !schema["$defs"].contains(name)) missing.push_back(name);
        }
        for (const auto& [k, v] : node.items()) walk(v);
      } else if (node.is_array()) {
        for (const auto& v : node) walk(v);
      }
    };
    walk(schema);
    return missing;
  };
  auto item_a = make_record_type("Item", {{.name = "a", .type = TypeDesc::string()}});
  auto item_b = make_record_type("Item", {{.name = "b", .type = TypeDesc::integer()}});
  auto holds_a = make_record_type("HoldsA", {{.name = "item", .type = item_a->type()}});
  auto holds_b = make_record_type("HoldsB", {{.name = "item", .type = item_b->type()}});
  holds_b->json_schema();  // built before the enclosing record: its "Item" is item_b
  auto both = make_record_type("Both", {{.name = "x", .type = holds_a->type()}, {.name = "y", .type = holds_b->type()}});
  const Json& s = both->json_schema();
  EXPECT_EQ(s["$defs"]["HoldsA"]["properties"]["item"], (Json{{"$ref", "#/$defs/Item"}}));
  EXPECT_EQ(s["$defs"]["HoldsB"]["properties"]["item"], (Json{{"$ref", "#/$defs/Item__2"}}));
  EXPECT_TRUE(s["$defs"]["Item"]["properties"].contains("a"));
  EXPECT_TRUE(s["$defs"]["Item__2"]["properties"].contains("b"));
  EXPECT_EQ(holds_b->json_schema()["properties"]["item"], (Json{{"$ref", "#/$defs/Item"}}));  // its own stays
  EXPECT_TRUE(refs_resolve(s).empty());

  // The enclosing record has named another "Item" before the nested record's.
  auto inner_item = make_record_type("Outer", {{.name = "item", .type = item_a->type()}});
  auto outer = make_record_type("Wrapper", {{.name = "first", .type = item_b->type()}, {.name = "o", .type = inner_item->type()}});
  const Json& w = outer->json_schema();
  EXPECT_EQ(w["$defs"]["Item"]["properties"].begin().key(), "b");
  EXPECT_EQ(w["$defs"]["Outer"]["properties"]["item"], (Json{{"$ref", "#/$defs/Item__2"}}));
  EXPECT_TRUE(refs_resolve(w).empty());

  // The same document whether the nested records were built before or on the way.
  auto graph = [](bool nested_first) {
    auto unit = TypeDesc::enumeration("Unit", {"kg", "lb"});
    auto leaf = make_record_type("Leaf", {{.name = "unit", .type = unit}, {.name = "n", .type = TypeDesc::integer()}});
    auto mid = make_record_type("Mid", {{.name = "leaves", .type = TypeDesc::list_of(leaf->type())},
                                        {.name = "unit", .type = TypeDesc::optional_of(unit), .required = false, .default_value = nullptr}});
    if (nested_first) mid->json_schema();
    auto top = make_record_type("Top", {{.name = "leaf", .type = leaf->type()}, {.name = "mid", .type = mid->type()}});
    return top->json_schema();
  };
  EXPECT_EQ(graph(true).dump(), graph(false).dump());
  EXPECT_EQ(graph(true)["$defs"].size(), 3u);
}

// Records that share nested records, asked for from many threads at once, each get one complete
// document: the same as asking from one thread.
TEST(ModelSchema, SharedNestedRecordsBuildFromManyThreads) {
  for (int round = 0; round < 20; ++round) {
    auto node = make_record_type("Node", {{.name = "name", .type = TypeDesc::string()}});
    auto tree = make_record_type("Tree", {{.name = "root", .type = node->type()},
                                          {.name = "children", .type = TypeDesc::list_of(node->type())}});
    auto forest = make_record_type("Forest", {{.name = "trees", .type = TypeDesc::list_of(tree->type())},
                                              {.name = "first", .type = tree->type()}});
    std::vector<const Json*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] { seen[i] = &(i % 2 ? forest : tree)->json_schema(); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], &(i % 2 ? forest : tree)->json_schema());
    EXPECT_EQ(forest->json_schema()["$defs"]["Tree"]["properties"]["root"], (Json{{"$ref", "#/$defs/Node"}}));
    EXPECT_EQ(forest->json_schema()["$defs"].size(), 2u);
  }
}

namespace {
struct Redirect {
  std::string url;
  std::unique_ptr<int> move_only;
};
struct Meta : Record {
  std::int64_t total = 0;
  VAXO_RECORD(Meta, Record, "", VAXO_FIELD(total));
};
}  // namespace

TEST(ModelRoutes, DescriptorFromLambda) {
  int calls = 0;
  auto h = route("search_all_issues", "Search issues.", {"request", "http_headers", ParamSpec("page", 1)},
                 [&calls](const SearchRequest& request, const ExposedDefaultHeaders& headers, std::int64_t page) {
                   ++calls;
                   return std::make_pair(std::vector<std::string>{request.query, headers.x_api_key},
                                         Meta{.total = page});
                 });
  ASSERT_EQ(h->parameters().size(), 3u);
  EXPECT_EQ(h->parameters()[0].name, "request");
  EXPECT_EQ(h->parameters()[0].type->record, SearchRequest::record_type());
  EXPECT_TRUE(h->parameters()[1].required);
  EXPECT_FALSE(h->parameters()[2].required);
  EXPECT_EQ(h->parameters()[2].default_value, 1);
  EXPECT_EQ(h->result().kind, ResultKind::Pair);
  EXPECT_EQ(h->result().data->text(), "list[str]");
  EXPECT_EQ(h->result().meta->name, "Meta");

  // Flags set after "registration" reach every holder.
  std::vector<RouteHandlerPtr> table{h};
  public_(h);
  EXPECT_TRUE(table[0]->is_public);
  EXPECT_FALSE(table[0]->exclude_from_mcp);

  ObjectTable objects{{"http_headers", ExposedDefaultHeaders{.x_api_key = "key"}}};
  auto r = h->call(Json{{"request", {{"query", "bug"}}}}, objects);
  EXPECT_EQ(r.kind, HandlerResult::Kind::Pair);
  EXPECT_EQ(r.value, (Json{"bug", "key"}));
  EXPECT_EQ(r.meta, (Json{{"total", 1}}));

  auto errors = errors_of([&] { h->call(Json{{"request", {{"max_results", 0}}}, {"page", "x"}}); });
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].loc, (Json{"request", "query"}));
  EXPECT_EQ(errors[1].loc, (Json{"request", "max_results"}));
  EXPECT_EQ(errors[2].to_json(), (Json{{"loc", {"http_headers"}}, {"msg", "Field required"}, {"type", "missing"}}));
  EXPECT_EQ(errors[3].loc, (Json{"page"}));
  EXPECT_EQ(calls, 1);

  auto redirect = route("go", "", {}, [] { return Redirect{"https://x", std::make_unique<int>(1)}; });
  EXPECT_EQ(redirect->result().type->kind, Kind::Opaque);
  EXPECT_EQ(redirect->result().type->name, "Redirect");
  auto rr = redirect->call(Json::object());
  EXPECT_EQ(rr.kind, HandlerResult::Kind::Object);
  ASSERT_NE(rr.get<Redirect>(), nullptr);
  EXPECT_EQ(rr.get<Redirect>()->url, "https://x");

  auto rec = route("meta", "", {}, [] { return Meta{.total = 3}; });
  auto mr = rec->call(Json::object());
  EXPECT_TRUE(mr.is<Meta>());
  EXPECT_EQ(mr.value, (Json{{"total", 3}}));
  EXPECT_THROW(route("bad", "", {"a"}, [] { return 1; }), std::logic_error);
}

TEST(ModelRoutes, RuntimeHandler) {
  auto req = make_record_type("ToolRequest", {{.name = "n", .type = TypeDesc::integer()}});
  auto h = std::make_shared<RouteHandler>("tool", "");
  h->set_parameters({{.name = "request", .type = req->type()}, {.name = "extra", .type = TypeDesc::string(), .required = false, .default_value = "d"}});
  h->set_invoker([](const Json& args, ObjectTable&) { return HandlerResult::json(args); });
  EXPECT_EQ(h->call(Json{{"request", {{"n", "4"}}}}).value, (Json{{"request", {{"n", 4}}}, {"extra", "d"}}));
  auto errors = errors_of([&] { h->call(Json::object()); });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].to_json(), (Json{{"loc", {"request"}}, {"msg", "Field required"}, {"type", "missing"}}));
}
