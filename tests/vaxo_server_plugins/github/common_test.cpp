// GitHub shared helpers: constants and settings, paging arguments, GitHub's date texts, the
// per-person counts, the ordering enumerations, the cursor paging meta, and the resolution of
// callers' repository names against GitHub faked on loopback.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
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

// Settings live in one process-wide place, so this test first reads values through a
// ConfigService, then installs them and checks that the free functions follow. It must end with
// the defaults installed again, because other tests here expect VAXO-ADMIN as the owner.
TEST(GithubSettingsTest, ReadFromConfigWithDefaultsAndChecks) {
  vaxo_core::ConfigService config;
  auto defaults = gh::GithubSettings::from_config(config);
  EXPECT_EQ(defaults.api_base_url, "https://api.github.com");
  EXPECT_EQ(defaults.web_base_url, "https://github.com");
  EXPECT_EQ(defaults.graphql_url, "https://api.github.com/graphql");
  EXPECT_EQ(defaults.default_owner, "VAXO-ADMIN");
  EXPECT_EQ(defaults.graphql_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.max_pages, 10000);

  // Both base URLs are given with a trailing slash and expected back without it, so callers can
  // append a path that starts with a slash.
  config.set_override("GITHUB_API_BASE_URL", "https://ghe.example.com/api/v3/");
  config.set_override("GITHUB_WEB_BASE_URL", "https://ghe.example.com/");
  config.set_override("GITHUB_DEFAULT_OWNER", "acme");
  config.set_override("GITHUB_MAX_PAGES", "7");
  auto custom = gh::GithubSettings::from_config(config);
  EXPECT_EQ(custom.api_base_url, "https://ghe.example.com/api/v3");
  EXPECT_EQ(custom.max_pages, 7);
  gh::set_github_settings(custom);
  EXPECT_EQ(gh::DEFAULT_OWNER(), "acme");
  EXPECT_EQ(gh::BASE_API_GITHUB_URL(), "https://ghe.example.com/api/v3");
  EXPECT_EQ(gh::BASE_GITHUB_URL(), "https://ghe.example.com");
  // A default-constructed settings value restores the defaults for the tests that run afterwards
  // in the same process.
  gh::set_github_settings({});
  EXPECT_EQ(gh::DEFAULT_OWNER(), "VAXO-ADMIN");

  // Zero and text that is no number are both refused with a ConfigurationError. Each key gets a
  // fresh config, so an error can only come from the key under test.
  for (const char* key : {"GITHUB_GRAPHQL_TIMEOUT", "GITHUB_MAX_PAGES"}) {
    vaxo_core::ConfigService bad;
    bad.set_override(key, "0");
    EXPECT_THROW(gh::GithubSettings::from_config(bad), vaxo_core::ConfigurationError) << key;
    bad.set_override(key, "ten");
    EXPECT_THROW(gh::GithubSettings::from_config(bad), vaxo_core::ConfigurationError) << key;
  }
  // Only the length is pinned: an id of 36 characters gives a key of 41.
  EXPECT_EQ(gh::auth_cache_key("0b7c1a52-7a8f-4d36-9d62-1b2d3c4e5f60").size(), 41u);
}

TEST(GithubPagingTest, SanitizedPageSizeAndNumber) {
  // An absent size and 0 both mean the default of 30, while a negative size is raised to 1 and
  // anything above 100 is cut to 100, the largest page GitHub serves. So -5 becomes 1, not 30.
  const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> sizes = {
      {std::nullopt, 30}, {0, 30}, {-5, 1}, {1, 1}, {57, 57}, {100, 100}, {101, 100}, {250, 100}};
  // No row uses -999, so in a failure message it can only mean that the input was absent.
  for (const auto& [in, out] : sizes) EXPECT_EQ(common::get_sanitized_per_page(in), out) << in.value_or(-999);
  // Page numbers have a lower bound of 1 but no upper one. The last row exceeds 32 bits, so
  // narrowing the number anywhere on the way would show here.
  const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> pages = {
      {std::nullopt, 1}, {0, 1}, {-3, 1}, {7, 7}, {1'000'000'000'000, 1'000'000'000'000}};
  for (const auto& [in, out] : pages) EXPECT_EQ(common::get_sanitized_page(in), out) << in.value_or(-999);

  // The division rounds up: 31 items at 30 a page need 2 pages, 250 at 100 need 3. An empty result
  // has 0 pages, not 1.
  EXPECT_EQ(gh::http::total_pages(0, 30), 0);
  EXPECT_EQ(gh::http::total_pages(30, 30), 1);
  EXPECT_EQ(gh::http::total_pages(31, 30), 2);
  EXPECT_EQ(gh::http::total_pages(250, 100), 3);
}

// The direction flag picks the pair of arguments: first with after going forwards, last with
// before going backwards. The text starts with a comma because it continues an argument list. An
// empty cursor counts as none, but one made of blanks is passed on as it is.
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

// Text without an offset is taken as UTC, and an offset is subtracted before the text is written:
// 01:00 at +02:00 on 1 March 2025 becomes 23:00 on 28 February. Fractions of a second are cut, not
// rounded, so 10:30:00.999 stays at 10:30:00.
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
  // This text has a supported layout but names a day that does not exist. It raises the same
  // exception type, and the message must not blame the format.
  try {
    gql::to_datetime_string("2025-02-30");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("Unsupported"), std::string::npos) << e.what();
  }
}

// The two functions treat bad input differently: convert_to_datetime throws on text it cannot read
// and gives no value only for absent or empty input, while parse_date answers with the caller's
// fallback.
TEST(GithubDatesTest, ConvertAndParseDates) {
  const auto utc = std::chrono::seconds(0);
  EXPECT_FALSE(common::convert_to_datetime(std::nullopt));
  EXPECT_FALSE(common::convert_to_datetime(""));
  // A date without an offset stays naive here, unlike in to_datetime_string, which reads it as
  // UTC.
  EXPECT_FALSE(common::convert_to_datetime("2024-11-04")->is_aware());
  EXPECT_EQ(common::convert_to_datetime("2024-11-04T00:00:00Z")->offset, utc);
  // The offset is kept as given; the time is not converted to UTC.
  EXPECT_EQ(common::convert_to_datetime("2024-11-04T00:00:00+07:00")->offset, std::chrono::hours(7));
  EXPECT_THROW(common::convert_to_datetime("2024/11/04"), std::invalid_argument);

  // The fallback lies far from the dates being parsed, so a result shows clearly which way was
  // taken.
  const DateTime fallback = vaxo_core::parse_iso8601("2000-01-01T00:00:00");
  const DateTime naive_midnight = vaxo_core::parse_iso8601("2024-11-04T00:00:00");
  struct Case {
    Json value;
    std::optional<DateTime> expected;
  };
  // A blank may separate date and time, but a trailing blank makes the text unreadable and yields
  // the fallback. JSON values that are not strings, such as 12 or an array, do the same instead of
  // raising.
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
    // Awareness is checked separately, so a naive result cannot pass for an aware one however the
    // equality operator treats the two.
    if (got && c.expected) {
      EXPECT_EQ(got->is_aware(), c.expected->is_aware()) << c.value.dump();
    }
  }
  // A value that is already a DateTime comes back unchanged, and the fallback may be left out.
  EXPECT_EQ(common::parse_date(naive_midnight.to_utc()), naive_midnight.to_utc());
}

// Items are grouped by author unless another key is given. Here a and b both reach 2 and a comes
// first because it was counted first. The repositories of a are met as r2, r1 and come out sorted.
// An item without a repository still counts, so c has 1 item and an empty list; a missing, null,
// empty or empty-array author counts for nobody.
TEST(GithubCountTest, CountsByValueLargestFirstInOrderOfFirstCount) {
  const Json items = Json::parse(R"([
    {"author": "a", "repository": "r2"}, {"author": "b", "repository": "r1"},
    {"author": "a", "repository": "r1"}, {"author": "b"}, {"author": "c"}, {"title": "no author"},
    {"author": null}, {"author": ""}, {"author": []}
  ])");
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(common::count_items(items).dump(),
            R"({"a":{"total_items":2,"repositories":["r1","r2"]},"b":{"total_items":2,"repositories":["r1"]},)"
            R"("c":{"total_items":1,"repositories":[]}})");

  // With a list as the value, each entry counts, even a repeated one: x stands twice in the first
  // item and gets 2, and y gets 1 from each item. The repository is still listed once per person.
  const Json assignees = Json::parse(R"([{"assignees": ["x", "y", "x"], "repository": "o/r"}, {"assignees": ["y"]}])");
  EXPECT_EQ(common::count_items(assignees, "assignees").dump(),
            R"({"x":{"total_items":2,"repositories":["o/r"]},"y":{"total_items":2,"repositories":["o/r"]}})");
  EXPECT_EQ(common::count_items(Json::array()), Json::object());
  EXPECT_EQ(common::count_items(items, "missing"), Json::object());
}

// Matching is case-sensitive and the two direction types differ in case: Direction takes "asc" and
// refuses the "ASC" that GQLDirection takes.
TEST(GithubModelsTest, EnumerationsAcceptOnlyTheirExactTexts) {
  using gh::helper::model::Direction;
  EXPECT_EQ(vaxo_model::parse<Direction>(Json("asc"), "body"), Direction::ASC);
  EXPECT_THROW(vaxo_model::parse<Direction>(Json("ASC"), "body"), vaxo_model::ValidationError);
  EXPECT_EQ(vaxo_model::parse<gql::GQLDirection>(Json("ASC"), "body"), gql::GQLDirection::ASC);
  EXPECT_THROW(vaxo_model::parse<gql::GQLIssueOrderBy>(Json("created_at"), "body"), vaxo_model::ValidationError);
  EXPECT_EQ(vaxo_model::enum_text(gh::helper::model::IssueCommentOrderField::UPDATED_AT), "updated_at");
  EXPECT_EQ(vaxo_model::enum_info<gql::GQLIssueOrderBy>().description, "Issue order by model.");
}

// Cursors that are not set are written as null rather than left out, and parsing is equally
// strict: a cursor may be null, but its key must be there.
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
    // The key is erased from a copy, because erasing from the object being iterated would
    // invalidate the loop.
    Json partial = complete;
    partial.erase(key);
    EXPECT_THROW(vaxo_model::parse<gh::http::GithubApiCursorMeta>(partial, "meta"), vaxo_model::ValidationError) << key;
  }
  EXPECT_EQ(vaxo_model::json_schema<gh::http::GithubApiCursorMeta>()["description"], "Github API Cursor Meta.");
}

// Only a non-empty errors list raises; a missing, null or empty one passes, even when data is
// null.
TEST(GithubGraphqlErrorTest, ResultsWithoutErrorsPassAndErrorsRaiseInOrder) {
  EXPECT_NO_THROW(gql::handle_graphql_error({{"data", {{"a", 1}}}}));
  EXPECT_NO_THROW(gql::handle_graphql_error({{"data", nullptr}, {"errors", nullptr}}));
  EXPECT_NO_THROW(gql::handle_graphql_error({{"errors", Json::array()}}));
  try {
    // Data beside the errors does not prevent the exception. The details keep the order of the
    // errors, and an error without extensions gets an explicit null.
    gql::handle_graphql_error({{"data", {{"a", 1}}},
                               {"errors", {{{"message", "first"}}, {{"message", "second"}, {"extensions", {{"c", 1}}}}}}});
    FAIL() << "no error";
  } catch (const gql::GraphQLError& e) {
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_EQ(e.extra_info().dump(),
              R"({"details":[{"message":"first","extensions":null},{"message":"second","extensions":{"c":1}}]})");
  }
}

// ---- repository resolution ------------------------------------------------------------------

using Names = std::vector<std::string>;

// A name containing a slash anywhere is kept as it is, even "/lead" or "trail/"; any other gets
// the default owner in front, so an empty name becomes "VAXO-ADMIN/". Order and duplicates
// survive. An absent list means the owner's wildcard, whereas an empty list stays empty.
TEST(GithubResolutionTest, NamesBecomeFullNamesWithoutRequests) {
  struct Case {
    std::optional<Names> in;
    Names out;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"VAXO-ADMIN/*"}},
      {Names{}, {}},
      {Names{"api"}, {"VAXO-ADMIN/api"}},
      {Names{"other/x", "other/*", "VAXO-ADMIN/*"}, {"other/x", "other/*", "VAXO-ADMIN/*"}},
      {Names{"my repo", ""}, {"VAXO-ADMIN/my repo", "VAXO-ADMIN/"}},
      {Names{"/lead", "trail/", "b", "a", "b"}, {"/lead", "trail/", "VAXO-ADMIN/b", "VAXO-ADMIN/a", "VAXO-ADMIN/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(common::resolve_repositories(c.in), c.out) << ::testing::PrintToString(c.in);

  // The owner is read from the installed settings at each call, so a change takes effect at once
  // and has to be undone at the end.
  gh::GithubSettings settings;
  settings.default_owner = "acme";
  gh::set_github_settings(settings);
  EXPECT_EQ(common::resolve_repositories(), Names{"acme/*"});
  EXPECT_EQ(common::resolve_repositories(Names{"api"}), Names{"acme/api"});
  gh::set_github_settings({});
}

// Names differing only in letter case are one repository, and the first spelling is kept. Each
// entry of places gives the index in names for the input at the same position: the five inputs map
// to 0, 0, 1, 0, 2. The respelled flag reports a repeat in another letter case; an exact repeat
// does not set it.
TEST(GithubResolutionTest, DistinctRepositoriesCompareNamesAsGithubDoes) {
  const auto distinct = common::distinct_repositories(Names{"acme/api", "ACME/Api", "acme/web", "acme/api", "acme/ápi"});
  EXPECT_EQ(distinct.names, (Names{"acme/api", "acme/web", "acme/ápi"}));
  EXPECT_EQ(distinct.places, (std::vector<std::size_t>{0, 0, 1, 0, 2}));
  EXPECT_TRUE(distinct.respelled);
  EXPECT_FALSE(common::distinct_repositories(Names{"a/b", "a/b"}).respelled);
}

// The fake server knows two organisations and three repositories. A lookup of anything else fails,
// and the tests rely on that for their missing names.
class GithubRepositoryObjectsTest : public ::testing::Test {
 protected:
  GithubRepositoryObjectsTest() {
    for (const char* org : {"VAXO-ADMIN", "other"}) {
      server.on("GET", std::string("/orgs/") + org, vaxo_test::FakeResponse::json({{"login", org}}));
    }
    for (const char* full : {"VAXO-ADMIN/api", "VAXO-ADMIN/web", "other/x"}) {
      // The short name is what follows the slash: in "VAXO-ADMIN/api" the slash is at index 10, so
      // the text from index 11 is "api".
      const std::string name = std::string(full).substr(std::string(full).find('/') + 1);
      server.on("GET", std::string("/repos/") + full, vaxo_test::FakeResponse::json({{"full_name", full}, {"name", name}}));
    }
  }

  static Names full_names(const std::vector<gh::client::GithubRepository>& repos) {
    Names out;
    for (const auto& r : repos) out.push_back(r.full_name());
    return out;
  }

  Names objects(const std::optional<Names>& names) { return full_names(common::get_repository_objects(rest, names)); }

  // Repositories are numbered from 1, so the first and last names of a listing show whether all
  // pages arrived in order.
  void serve_organization_repos(int count) {
    Json repos = Json::array();
    for (int n = 1; n <= count; ++n) repos.push_back({{"full_name", "VAXO-ADMIN/r" + std::to_string(n)}});
    server.on("GET", "/orgs/VAXO-ADMIN/repos", vaxo_test::github::paged_list(server.base_url(), repos));
  }

  // Members are initialised in the order of declaration, so github has to stand before the
  // reference into it.
  vaxo_test::github::FakeGithub github;
  vaxo_test::FakeServer& server = github.server;
  gh::client::GithubRestClient rest{"gh-token"};
};

TEST_F(GithubRepositoryObjectsTest, WildcardAloneListsTheDefaultOrganisation) {
  serve_organization_repos(150);
  // An absent list resolves to the same wildcard as the one written out, so both must give the
  // same listing.
  for (const auto& names : {std::optional<Names>{}, std::optional<Names>{Names{"VAXO-ADMIN/*"}}}) {
    const auto listed = objects(names);
    ASSERT_EQ(listed.size(), 150u);
    EXPECT_EQ(listed.front(), "VAXO-ADMIN/r1");
    EXPECT_EQ(listed.back(), "VAXO-ADMIN/r150");
  }
  // The 150 repositories take two pages, and the listing runs twice, which makes 4 requests.
  EXPECT_EQ(server.requests_to("/orgs/VAXO-ADMIN/repos").size(), 4u);
}

TEST_F(GithubRepositoryObjectsTest, NamedRepositoriesAreLookedUpInOrderAndFailuresSkipped) {
  // The wildcard beside other names and another owner's "/*" are ordinary names ("*" is no
  // repository); a missing organisation, a missing repository and an empty name are skipped.
  EXPECT_EQ(objects(Names{"web", "VAXO-ADMIN/*", "other/*", "missing/x", "VAXO-ADMIN/gone", "", "other/x", "web"}),
            (Names{"VAXO-ADMIN/web", "other/x", "VAXO-ADMIN/web"}));
  // The asterisk is percent-encoded in the path. Its single lookup shows that the wildcard was
  // tried as a plain repository name, and the next check that no listing took place.
  EXPECT_EQ(server.requests_to("/repos/VAXO-ADMIN/%2A").size(), 1u);
  EXPECT_TRUE(server.requests_to("/orgs/VAXO-ADMIN/repos").empty());

  // A name given again, in any letter case, is answered by its first lookup, success or failure:
  // each owner and each repository costs one request, however often the list names it.
  server.clear_requests();
  Names named;
  for (int i = 0; i < 100; ++i) {
    for (const char* name : {"web", "vaxo-admin/WEB", "gone", "missing/x", "MISSING/y"}) named.push_back(name);
  }
  // Three messages are expected: for gone, missing/x and MISSING/y. The last two share an owner,
  // which is requested once, but they are different repositories and each is reported.
  vaxo_test::LogCapture log;
  const auto listed = objects(named);
  // Each failed lookup is logged once, not at every entry that names it.
  EXPECT_EQ(log.count("Could not find repository"), 3u) << log.text();
  EXPECT_EQ(log.count("Could not find repository VAXO-ADMIN/gone"), 1u);
  // Of the five names in each of the 100 rounds, web and vaxo-admin/WEB succeed, giving 200
  // entries. Both carry the full name from GitHub's answer, not the caller's spelling.
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front(), "VAXO-ADMIN/web");
  EXPECT_EQ(listed.back(), "VAXO-ADMIN/web");
  EXPECT_EQ(server.request_count(), 4u);  // VAXO-ADMIN, its web and gone, and the missing owner

  // Results are remembered within one call only: VAXO-ADMIN was found by the call before, yet it
  // is requested again here. The empty list adds no request.
  server.clear_requests();
  EXPECT_TRUE(objects(Names{"gone", "missing/x"}).empty());
  EXPECT_TRUE(objects(Names{}).empty());
  EXPECT_EQ(server.request_count(), 3u);  // the organisation and repository of "gone", "missing"
}

TEST_F(GithubRepositoryObjectsTest, OrganisationListingKeepsThePagesReadBeforeAFailure) {
  Json first = Json::array();
  for (int n = 1; n <= 100; ++n) first.push_back({{"full_name", "VAXO-ADMIN/r" + std::to_string(n)}});
  const std::string url = server.url("/orgs/VAXO-ADMIN/repos");
  // The handler captures copies because the server belongs to the fixture and outlives the locals
  // of this test body.
  server.on("GET", "/orgs/VAXO-ADMIN/repos", [first, url](const vaxo_test::RecordedRequest& request) {
    if (request.query.at("page") != "1") return vaxo_test::FakeResponse::json({{"message", "Server Error"}}, 500);
    // The Link header announces pages 2 and 3, which makes the client ask for page 2 and run into
    // the 500. Without it the listing would end after page 1 and the failure would never be
    // reached.
    return vaxo_test::FakeResponse::json(first).with_header(
        "Link", vaxo_test::github::link_header(url, {{"per_page", "100"}}, {{"next", 2}, {"last", 3}}));
  });
  const auto repos = common::_get_organization_repositories(rest, "VAXO-ADMIN");
  ASSERT_EQ(repos.size(), 100u);
  EXPECT_EQ(repos.back().full_name(), "VAXO-ADMIN/r100");
  // The public path through the wildcard keeps the same 100 repositories and does not raise
  // either.
  EXPECT_EQ(objects(std::nullopt).size(), 100u);

  // An organisation whose listing fails on its first page gives an empty list, not an exception.
  EXPECT_TRUE(common::_get_organization_repositories(rest, "missing").empty());
}

}  // namespace
