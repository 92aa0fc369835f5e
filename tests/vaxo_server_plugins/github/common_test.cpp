// GitHub shared helpers: constants and settings, paging arguments, GitHub's date texts, the
// per-person counts, the ordering enumerations and the cursor paging meta.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/gql/common.h"
#include "vaxo_server_plugins/github/gql/exception.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/model/common.h"
#include "vaxo_server_plugins/github/http/cursor_meta.h"

namespace {

using vaxo_core::DateTime;
using vaxo_core::Json;
namespace gh = vaxo_server_plugins::github;
namespace common = vaxo_server_plugins::github::helper;
namespace gql = vaxo_server_plugins::github::gql;

TEST(GithubSettingsTest, ReadFromConfigWithDefaultsAndChecks) {
  vaxo_core::ConfigService config;
  auto defaults = gh::GithubSettings::from_config(config);
  EXPECT_EQ(defaults.api_base_url, "https://api.github.com");
  EXPECT_EQ(defaults.graphql_url, "https://api.github.com/graphql");
  EXPECT_EQ(defaults.default_owner, "VAXO-ADMIN");
  EXPECT_EQ(defaults.graphql_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.max_pages, 10000);

  config.set_override("GITHUB_API_BASE_URL", "https://ghe.example.com/api/v3/");
  config.set_override("GITHUB_DEFAULT_OWNER", "acme");
  config.set_override("GITHUB_MAX_PAGES", "7");
  auto custom = gh::GithubSettings::from_config(config);
  EXPECT_EQ(custom.api_base_url, "https://ghe.example.com/api/v3");
  EXPECT_EQ(custom.max_pages, 7);
  gh::set_github_settings(custom);
  EXPECT_EQ(gh::DEFAULT_OWNER(), "acme");
  EXPECT_EQ(gh::BASE_API_GITHUB_URL(), "https://ghe.example.com/api/v3");
  gh::set_github_settings({});
  EXPECT_EQ(gh::DEFAULT_OWNER(), "VAXO-ADMIN");

  for (const char* key : {"GITHUB_GRAPHQL_TIMEOUT", "GITHUB_MAX_PAGES"}) {
    vaxo_core::ConfigService bad;
    bad.set_override(key, "0");
    EXPECT_THROW(gh::GithubSettings::from_config(bad), vaxo_core::ConfigurationError) << key;
    bad.set_override(key, "ten");
    EXPECT_THROW(gh::GithubSettings::from_config(bad), vaxo_core::ConfigurationError) << key;
  }
  EXPECT_EQ(gh::auth_cache_key("0b7c1a52-7a8f-4d36-9d62-1b2d3c4e5f60").size(), 41u);
}

TEST(GithubPagingTest, SanitizedPageSizeAndNumber) {
  const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> sizes = {
      {std::nullopt, 30}, {0, 30}, {-5, 1}, {1, 1}, {57, 57}, {100, 100}, {101, 100}, {250, 100}};
  for (const auto& [in, out] : sizes) EXPECT_EQ(common::get_sanitized_per_page(in), out) << in.value_or(-999);
  const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> pages = {
      {std::nullopt, 1}, {0, 1}, {-3, 1}, {7, 7}, {1'000'000'000'000, 1'000'000'000'000}};
  for (const auto& [in, out] : pages) EXPECT_EQ(common::get_sanitized_page(in), out) << in.value_or(-999);

  EXPECT_EQ(gh::http::total_pages(0, 30), 0);
  EXPECT_EQ(gh::http::total_pages(30, 30), 1);
  EXPECT_EQ(gh::http::total_pages(31, 30), 2);
  EXPECT_EQ(gh::http::total_pages(250, 100), 3);
}

TEST(GithubPagingTest, PageQueryText) {
  struct Case {
    bool from_last;
    std::optional<std::string> cursor;
    std::string text;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, ", first: 30"},
      {false, "", ", first: 30"},
      {true, std::nullopt, ", last: 30"},
      {false, "Y3Vyc29yOjE=", ", first: 30, after: \"Y3Vyc29yOjE=\""},
      {true, "abc", ", last: 30, before: \"abc\""},
      {false, "   ", ", first: 30, after: \"   \""},
      // A cursor cannot end the string value early or add arguments.
      {false, "x\") { nodes { id } } #\\", ", first: 30, after: \"x\\\") { nodes { id } } #\\\\\""},
      {false, "a\nb\tc\x01", ", first: 30, after: \"a\\nb\\tc\\u0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(gql::construct_page_query(c.from_last, 30, c.cursor), c.text);
}

TEST(GithubDatesTest, DateTimeStringsInUtc) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"2025-02-02", "2025-02-02T00:00:00Z"},
      {"2025-02-02T00:00:00", "2025-02-02T00:00:00Z"},
      {"2025-02-02T00:00:00Z", "2025-02-02T00:00:00Z"},
      {"2025-03-01T01:00:00+02:00", "2025-02-28T23:00:00Z"},
      {"2025-02-02T10:30:00.999", "2025-02-02T10:30:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
  };
  for (const auto& [in, out] : good) EXPECT_EQ(gql::to_datetime_string(in), out) << in;

  try {
    gql::to_datetime_string("02/02/2025");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported datetime format: 02/02/2025");
  }
  try {
    gql::to_datetime_string("2025-02-30");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("Unsupported"), std::string::npos) << e.what();
  }
}

TEST(GithubDatesTest, ConvertAndParseDates) {
  const auto utc = std::chrono::seconds(0);
  EXPECT_FALSE(common::convert_to_datetime(std::nullopt));
  EXPECT_FALSE(common::convert_to_datetime(""));
  EXPECT_FALSE(common::convert_to_datetime("2024-11-04")->is_aware());
  EXPECT_EQ(common::convert_to_datetime("2024-11-04T00:00:00Z")->offset, utc);
  EXPECT_EQ(common::convert_to_datetime("2024-11-04T00:00:00+07:00")->offset, std::chrono::hours(7));
  EXPECT_THROW(common::convert_to_datetime("2024/11/04"), std::invalid_argument);

  const DateTime fallback = vaxo_core::parse_iso8601("2000-01-01T00:00:00");
  const DateTime naive_midnight = vaxo_core::parse_iso8601("2024-11-04T00:00:00");
  struct Case {
    Json value;
    std::optional<DateTime> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, fallback},
      {"2024-11-04T00:00:00Z", naive_midnight.to_utc()},
      {"2024-11-04T00:00:00", naive_midnight},
      {"2024-11-04 00:00:00", naive_midnight},
      {"2024-11-04", naive_midnight},
      {"", fallback},
      {"2024-11-04 ", fallback},
      {"soon", fallback},
      {12, fallback},
      {Json::array(), fallback},
  };
  for (const auto& c : cases) {
    auto got = common::parse_date(c.value, fallback);
    EXPECT_EQ(got, c.expected) << c.value.dump();
    if (got && c.expected) {
      EXPECT_EQ(got->is_aware(), c.expected->is_aware()) << c.value.dump();
    }
  }
  EXPECT_EQ(common::parse_date(naive_midnight.to_utc()), naive_midnight.to_utc());
}

TEST(GithubCountTest, CountsByValueLargestFirstInOrderOfFirstCount) {
  const Json items = Json::parse(R"([
    {"author": "a", "repository": "r2"}, {"author": "b", "repository": "r1"},
    {"author": "a", "repository": "r1"}, {"author": "b"}, {"author": "c"}, {"title": "no author"},
    {"author": null}, {"author": ""}, {"author": []}
  ])");
  EXPECT_EQ(common::count_items(items).dump(),
            R"({"a":{"total_items":2,"repositories":["r1","r2"]},"b":{"total_items":2,"repositories":["r1"]},)"
            R"("c":{"total_items":1,"repositories":[]}})");

  const Json assignees = Json::parse(R"([{"assignees": ["x", "y", "x"], "repository": "o/r"}, {"assignees": ["y"]}])");
  EXPECT_EQ(common::count_items(assignees, "assignees").dump(),
            R"({"x":{"total_items":2,"repositories":["o/r"]},"y":{"total_items":2,"repositories":["o/r"]}})");
  EXPECT_EQ(common::count_items(Json::array()), Json::object());
  EXPECT_EQ(common::count_items(items, "missing"), Json::object());
}

TEST(GithubModelsTest, EnumerationsAcceptOnlyTheirExactTexts) {
  using gh::helper::model::Direction;
  EXPECT_EQ(vaxo_model::parse<Direction>(Json("asc"), "body"), Direction::ASC);
  EXPECT_THROW(vaxo_model::parse<Direction>(Json("ASC"), "body"), vaxo_model::ValidationError);
  EXPECT_EQ(vaxo_model::parse<gql::GQLDirection>(Json("ASC"), "body"), gql::GQLDirection::ASC);
  EXPECT_THROW(vaxo_model::parse<gql::GQLIssueOrderBy>(Json("created_at"), "body"), vaxo_model::ValidationError);
  EXPECT_EQ(vaxo_model::enum_text(gh::helper::model::IssueCommentOrderField::UPDATED_AT), "updated_at");
  EXPECT_EQ(vaxo_model::enum_info<gql::GQLIssueOrderBy>().description, "Issue order by model.");
}

TEST(GithubModelsTest, CursorMetaKeepsNullCursorsAndRequiresEveryField) {
  gh::http::GithubApiCursorMeta meta;
  meta.total = 61;
  meta.total_page = 3;
  EXPECT_EQ(vaxo_model::dump(meta).dump(),
            R"({"total":61,"total_page":3,"has_next":false,"has_prev":false,"backwards_cursor":null,"forwards_cursor":null})");
  const Json complete = {{"total", 1},      {"total_page", 1},          {"has_next", false},
                         {"has_prev", false}, {"backwards_cursor", nullptr}, {"forwards_cursor", "c"}};
  EXPECT_EQ(vaxo_model::parse<gh::http::GithubApiCursorMeta>(complete, "meta").forwards_cursor, "c");
  for (const auto& [key, value] : complete.items()) {
    Json partial = complete;
    partial.erase(key);
    EXPECT_THROW(vaxo_model::parse<gh::http::GithubApiCursorMeta>(partial, "meta"), vaxo_model::ValidationError) << key;
  }
  EXPECT_EQ(vaxo_model::json_schema<gh::http::GithubApiCursorMeta>()["description"], "Github API Cursor Meta.");
}

TEST(GithubGraphqlErrorTest, ResultsWithoutErrorsPassAndErrorsRaiseInOrder) {
  EXPECT_NO_THROW(gql::handle_graphql_error({{"data", {{"a", 1}}}}));
  EXPECT_NO_THROW(gql::handle_graphql_error({{"data", nullptr}, {"errors", nullptr}}));
  EXPECT_NO_THROW(gql::handle_graphql_error({{"errors", Json::array()}}));
  try {
    gql::handle_graphql_error({{"data", {{"a", 1}}},
                               {"errors", {{{"message", "first"}}, {{"message", "second"}, {"extensions", {{"c", 1}}}}}}});
    FAIL() << "no error";
  } catch (const gql::GraphQLError& e) {
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_EQ(e.extra_info().dump(),
              R"({"details":[{"message":"first","extensions":null},{"message":"second","extensions":{"c":1}}]})");
  }
}

}  // namespace
