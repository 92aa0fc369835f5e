// Organisation Projects: the project list (cursor walk, cache per caller, sort, page meta),
// the field pages, and the single-item read, add and update.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_github_projects.h"
#include "support/services.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/projects.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::Match;
namespace gh = vaxo_server_plugins::github;
namespace helper = vaxo_server_plugins::github::helper;
namespace fake = vaxo_test::github;
using gh::requests::OrderByDirection;
using gh::requests::OrderByField;

// Calls the project helpers directly against a fake GitHub, without the HTTP routes around them,
// and judges them by what they return and by which requests the fake recorded. The cache tests run
// once per cache backend and use request counts to tell a cached answer from a fresh one. The
// remaining tests cover sorting, page arithmetic, the end of the cursor walk, path segments and
// the calls on single items. Answers are scripted before the helper is called, and the recorded
// requests are cleared between cases where counts would otherwise add up.
const std::string kProjectsPath = "/orgs/acme/projectsV2";

// Reduces a page to its project numbers, so that order and membership can be compared in one step.
std::vector<std::int64_t> numbers_of(const std::vector<gh::entities::Project>& projects) {
  std::vector<std::int64_t> out;
  for (const auto& p : projects) out.push_back(p.number);
  return out;
}

// Builds the expected meta, so that tests compare the whole record at once. The arguments follow
// the order page, limit, total, total_page, has_next, has_prev.
gh::entities::ProjectListMeta meta_of(std::int64_t page, std::int64_t limit, std::int64_t total, std::int64_t total_page,
                                      bool has_next, bool has_prev) {
  gh::entities::ProjectListMeta meta;
  meta.page = page;
  meta.limit = limit;
  meta.total = total;
  meta.total_page = total_page;
  meta.has_next = has_next;
  meta.has_prev = has_prev;
  return meta;
}

// Overload for raw JSON lists. A number that is null or absent becomes -1 and does not throw, so
// it shows up as a plain mismatch.
std::vector<int> numbers_of(const Json& projects) {
  std::vector<int> out;
  for (const auto& p : projects) out.push_back(p["number"].is_number() ? p["number"].get<int>() : -1);
  return out;
}

// The same tests on the in-process cache and on Redis (skipped when Redis is not started).
class GithubProjectsCacheTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "redis") {
      auto url = vaxo_test::redis_url();
      VAXO_REQUIRE_SERVICE(url, "Redis");
      // The random prefix gives each test its own key space on a shared Redis. Entries left by an
      // earlier run would otherwise be hits and make the request counts too low.
      cache = std::make_shared<vaxo_core::RedisCacheService>(*url, "gh17-projects-" + vaxo_core::random_token(6) + ":");
    } else {
      cache = std::make_shared<vaxo_core::InProcessCacheService>();
    }
  }

  // Counts what the server saw on this path since its requests were last cleared. An unchanged
  // count after a call means the answer came from the cache.
  std::size_t gets_of(const std::string& path) { return github.server.requests_to(path).size(); }

  fake::FakeGithub github;
  // A second caller with another token. Cache keys end in a digest of the token, so this caller
  // must not get entries written for the first one.
  vaxo_server_plugins::auth::BearerTokenAuthentication other{"other-token"};
  std::shared_ptr<vaxo_core::CacheService> cache;
};

TEST_P(GithubProjectsCacheTest, ProjectListIsReadWholeByCursorAndCachedPerCaller) {
  // 250 projects at 100 per page make three answers of 100, 100 and 50.
  github.server.on("GET", kProjectsPath, fake::project_pages(github.server, 250));
  // Fixes the organisation and the order by number, ascending. The calls below vary the caller,
  // force_new and the options.
  auto list = [&](const auto& auth, bool force_new, helper::ProjectsListOptions options) {
    return helper::get_projects_list(auth, "acme", cache.get(), force_new, OrderByField::NUMBER, OrderByDirection::ASC,
                                     options);
  };

  // Asks for the last page alone, yet the whole list has to be read, because sorting and the total
  // need every project.
  auto [page3, meta] = list(github.auth, false, {.per_page = 100, .page = 3});
  const auto calls = github.server.requests_to(kProjectsPath);
  ASSERT_EQ(calls.size(), 3u);
  // The first request has no cursor. Each later one carries the cursor that the previous answer
  // named in its Link header.
  EXPECT_EQ(calls[0].query_string, "per_page=100");
  EXPECT_EQ(calls[1].query_string, "per_page=100&after=cur-1");
  EXPECT_EQ(calls[2].query_string, "per_page=100&after=cur-2");
  // Page 3 starts after 200 projects, so it holds numbers 201 to 250.
  ASSERT_EQ(page3.size(), 50u);
  EXPECT_EQ(page3.front().number, 201);
  EXPECT_EQ(page3.front().owner, "acme");
  EXPECT_EQ(meta.total, 250);
  EXPECT_EQ(meta.total_page, 3);
  EXPECT_FALSE(meta.has_next);
  EXPECT_TRUE(meta.has_prev);

  // The entry is GitHub's list under a key ending with the caller's token digest.
  const std::string key = vaxo_core::CacheService::build_key(gh::GITHUB_PROJECTS_CACHE_KEY, "list", "acme:",
                                                             vaxo_core::sha512_hex("gh-token"));
  auto stored = cache->get(key);
  ASSERT_TRUE(stored);
  // The entry holds the 250 projects of the whole list and not the 50 of the page asked for, which
  // is what lets other pages and orders be served from it.
  EXPECT_EQ(Json::parse(*stored).size(), 250u);

  // Any order, page and size of the same caller comes from that entry.
  auto [first, first_meta] = helper::get_projects_list(github.auth, "acme", cache.get(), false, OrderByField::NUMBER,
                                                       OrderByDirection::DESC, {.per_page = 10});
  EXPECT_EQ(first.size(), 10u);
  // The same 250 projects at 10 per page give 25 pages, without another request.
  EXPECT_EQ(first_meta.total_page, 25);
  EXPECT_EQ(gets_of(kProjectsPath), 3u);

  // One full walk costs three requests, so the count goes from 3 to 6, 9 and 12 with each read
  // that the cache cannot answer.
  list(other, false, {});  // another caller: its own entry
  EXPECT_EQ(gets_of(kProjectsPath), 6u);
  list(github.auth, false, {.query = "roadmap"});  // a query: its own entry, sent as "q"
  EXPECT_EQ(gets_of(kProjectsPath), 9u);
  EXPECT_EQ(github.server.requests_to(kProjectsPath).back().query.at("q"), "roadmap");

  list(github.auth, true, {});  // force_new reads GitHub and writes the entry again
  EXPECT_EQ(gets_of(kProjectsPath), 12u);
  list(github.auth, false, {});
  EXPECT_EQ(gets_of(kProjectsPath), 12u);
}

// An empty project list is not kept, so the count rises with each call. The options also show the
// defaults: per_page 0 becomes 30 and page -3 becomes 1. With nothing to show, total_page is 0.
TEST_P(GithubProjectsCacheTest, OrganisationWithoutProjectsIsAskedEveryTime) {
  github.server.on("GET", kProjectsPath, FakeResponse::json(Json::array()));
  for (int call = 1; call <= 2; ++call) {
    auto [projects, meta] = helper::get_projects_list(github.auth, "acme", cache.get(), false, OrderByField::NUMBER,
                                                      OrderByDirection::DESC, {.per_page = 0, .page = -3});
    EXPECT_TRUE(projects.empty());
    EXPECT_EQ(meta, meta_of(1, 30, 0, 0, false, false));
    EXPECT_EQ(gets_of(kProjectsPath), static_cast<std::size_t>(call));
  }
}

TEST_P(GithubProjectsCacheTest, FieldPagesAreCachedPerCallerAndCursor) {
  const std::string path = kProjectsPath + "/7/fields";
  // Answers through a function so that the links are built from the path that was asked. Both a
  // next and a prev link are sent, which sets both flags in the meta.
  github.server.on("GET", path, [&](const vaxo_test::RecordedRequest& request) {
    auto response = FakeResponse::json({fake::rest_project_field(1, "Status"), fake::rest_project_field(2, "Size")});
    response.with_header("Link", fake::link_to(github.server, request.path, "after", "Y3Vyc29yOnYyOpKqU2l6ZQ", "next") +
                                     ", " + fake::link_to(github.server, request.path, "before", "Y3Vyc29y", "prev"));
    return response;
  });

  auto [fields, meta] = helper::list_project_fields("acme", 7, github.auth, cache.get(), {.per_page = 2, .after = "abc"});
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]["name"], "Status");
  // The flags come from the links, not from the counts: total is the two fields of this page and
  // total_page is 1, yet has_next and has_prev are both true.
  EXPECT_EQ(meta, meta_of(1, 2, 2, 1, true, true));
  EXPECT_EQ(github.server.requests_to(path).at(0).query_string, "per_page=2&after=abc");

  // From the cache: same fields and flags, no request; another cursor or caller asks GitHub.
  auto cached = helper::list_project_fields("acme", 7, github.auth, cache.get(), {.per_page = 2, .after = "abc"});
  EXPECT_EQ(cached.first, fields);
  // The Link header is not there on a cache hit, so the flags have to be stored together with the
  // fields.
  EXPECT_EQ(cached.second, meta);
  EXPECT_EQ(gets_of(path), 1u);
  // An empty before cursor counts as absent and is left out of the query, as the check on the
  // second request shows.
  helper::list_project_fields("acme", 7, github.auth, cache.get(), {.per_page = 2, .before = "", .after = "def"});
  helper::list_project_fields("acme", 7, other, cache.get(), {.per_page = 2, .after = "abc"});
  // One request from before, one for the new cursor and one for the other caller make three.
  EXPECT_EQ(gets_of(path), 3u);
  EXPECT_EQ(github.server.requests_to(path).at(1).query_string, "per_page=2&after=def");
  helper::list_project_fields("acme", 7, github.auth, cache.get(), {.per_page = 2, .after = "abc", .force_new = true});
  EXPECT_EQ(gets_of(path), 4u);

  // A project without fields, and an answer that is no list, are cached as empty pages.
  github.server.on("GET", kProjectsPath + "/8/fields", FakeResponse::json(Json::array()));
  // An object where a list is expected counts as a project without fields and does not raise an
  // error.
  github.server.on("GET", kProjectsPath + "/9/fields", FakeResponse::json({{"message", "odd"}}));
  // Each project is read twice and asked for once. Unlike the project list, an empty field page is
  // cached, and it reports total_page 1 with a total of 0.
  for (int number : {8, 9}) {
    for (int call = 0; call < 2; ++call) {
      auto [none, none_meta] = helper::list_project_fields("acme", number, github.auth, cache.get());
      EXPECT_EQ(none, Json::array());
      EXPECT_EQ(none_meta, meta_of(1, 30, 0, 1, false, false));
    }
    EXPECT_EQ(gets_of(kProjectsPath + "/" + std::to_string(number) + "/fields"), 1u);
  }

  // GitHub's failure reaches the caller unchanged and leaves no entry behind.
  github.server.on("GET", kProjectsPath + "/10/fields", FakeResponse::json({{"message", "Not Found"}}, 404));
  // The second call has to fail like the first and reach GitHub again; if the failure had been
  // cached, the count would stay at 1.
  for (int call = 0; call < 2; ++call) {
    EXPECT_THROW(helper::list_project_fields("acme", 10, github.auth, cache.get()), vaxo_http::HttpStatusError);
  }
  EXPECT_EQ(gets_of(kProjectsPath + "/10/fields"), 2u);
}

// The two scripted answers differ in content_type, which makes it visible whether an item came
// from GitHub or from the cache.
TEST_P(GithubProjectsCacheTest, ItemDetailIsCachedPerCallerAndForceNewOverwritesIt) {
  const std::string path = kProjectsPath + "/7/items/13";
  github.server.on("GET", path, {FakeResponse::json(fake::rest_project_item(13)),
                                 FakeResponse::json(fake::rest_project_item(13, "PullRequest"))});
  EXPECT_EQ(helper::get_project_item("acme", 7, 13, github.auth, cache.get())["content_type"], "Issue");
  EXPECT_EQ(helper::get_project_item("acme", 7, 13, github.auth, cache.get())["content_type"], "Issue");
  EXPECT_EQ(gets_of(path), 1u);
  // The forced read gets the second answer, and the plain read after it must return the same one:
  // force_new skips reading the entry but still replaces it.
  EXPECT_EQ(helper::get_project_item("acme", 7, 13, github.auth, cache.get(), true)["content_type"], "PullRequest");
  EXPECT_EQ(helper::get_project_item("acme", 7, 13, github.auth, cache.get())["content_type"], "PullRequest");
  EXPECT_EQ(gets_of(path), 2u);
  helper::get_project_item("acme", 7, 13, other, cache.get());
  EXPECT_EQ(gets_of(path), 3u);
  // The key names the organisation, the project and the item before the token digest, so neither
  // another item nor another caller can share the entry.
  const std::string key = vaxo_core::CacheService::build_key(gh::GITHUB_PROJECTS_CACHE_KEY, "item_detail", "acme", "7",
                                                             "13", vaxo_core::sha512_hex("other-token"));
  EXPECT_TRUE(cache->get(key));
}

// SetUp compares the value with "redis" alone; anything else selects the in-process cache.
INSTANTIATE_TEST_SUITE_P(Caches, GithubProjectsCacheTest, ::testing::Values("memory", "redis"));

TEST(GithubProjectSortTest, EachOrderAndDirection) {
  // GitHub's order: numbers 3, 1, 7, 5; project 7 has an empty title and no created_at, and
  // projects 3 and 5 share their updated_at.
  Json projects = {fake::rest_project(3, "Beta", "2024-03-01T00:00:00Z", "2024-01-05T00:00:00Z"),
                   fake::rest_project(1, "alpha", "2024-01-01T00:00:00Z", "2024-06-01T00:00:00Z"),
                   fake::rest_project(7, "", "", "2024-03-01T00:00:00Z"),
                   fake::rest_project(5, "Gamma", "2024-02-01T00:00:00Z", "2024-01-05T00:00:00Z")};
  // Both are set directly on the JSON, so that the title is an empty string and created_at is
  // absent, whatever the helper makes of empty arguments.
  projects[2]["title"] = "";
  projects[2].erase("created_at");
  // Number descending returns GitHub's own order, 3, 1, 7, 5, without sorting. The unknown field
  // "stars" does sort by number and gives 7, 5, 3, 1. An unknown direction counts as ascending.
  // Titles ignore case, so alpha precedes Beta, and absent values sort lowest. Projects 3 and 5
  // tie on updated_at and keep GitHub's order in both directions.
  const struct {
    std::string order_by, direction;
    std::vector<int> expected;
  } cases[] = {
      {"number", "desc", {3, 1, 7, 5}},     {"number", "asc", {1, 3, 5, 7}},
      {"title", "asc", {7, 1, 3, 5}},       {"title", "desc", {5, 3, 1, 7}},
      {"created_at", "asc", {7, 1, 5, 3}},  {"created_at", "desc", {3, 5, 1, 7}},
      {"updated_at", "asc", {3, 5, 7, 1}},  {"updated_at", "desc", {1, 7, 3, 5}},
      {"stars", "desc", {7, 5, 3, 1}},      {"title", "sideways", {7, 1, 3, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbers_of(helper::_sort_projects(projects, c.order_by, c.direction)), c.expected)
        << c.order_by << " " << c.direction;
  }
}

TEST(GithubProjectSortTest, UnsortableKeysLeaveGithubsOrder) {
  fake::FakeGithub github;
  Json projects = {fake::rest_project(3), fake::rest_project(1), fake::rest_project(2)};
  // A null among the numbers makes the list impossible to compare as numbers, so the whole sort is
  // given up and not just this entry.
  projects[1]["number"] = nullptr;
  github.server.on("GET", kProjectsPath, FakeResponse::json(projects));
  auto [page, meta] = helper::get_projects_list(github.auth, "acme", nullptr, false, OrderByField::NUMBER,
                                                OrderByDirection::ASC);
  // Had the remaining numbers been sorted, the result would be 2, 3.
  EXPECT_EQ(numbers_of(page), (std::vector<std::int64_t>{3, 2}));  // unsorted; the null number left out
  // The total counts the projects that could be converted, 2, and not the 3 entries GitHub sent.
  EXPECT_EQ(meta.total, 2);

  Json titled = {fake::rest_project(2, "b"), fake::rest_project(1, "a")};
  // A title that is not text has the same effect: the order stays 2, 1, although number 1 has the
  // title "a".
  titled[0]["title"] = 5;
  EXPECT_EQ(numbers_of(helper::_sort_projects(titled, "title", "asc")), (std::vector<int>{2, 1}));
}

TEST(GithubProjectListTest, PageMetaCases) {
  fake::FakeGithub github;
  // 45 projects fit into one answer of 100, so a walk costs a single request.
  github.server.on("GET", kProjectsPath, fake::project_pages(github.server, 45));
  // Absent and 0 fall back to page 1 and size 30, a size of 500 is cut to 100, and page -3 becomes
  // 1. With 20 per page the list has 3 pages, the last holding 45 - 40 = 5. Page 4 is empty but
  // keeps its number, and has_prev is true.
  const struct {
    std::optional<std::int64_t> per_page, page;
    std::size_t count;
    gh::entities::ProjectListMeta meta;
  } cases[] = {
      {std::nullopt, std::nullopt, 30, meta_of(1, 30, 45, 2, true, false)},
      {0, 0, 30, meta_of(1, 30, 45, 2, true, false)},
      {500, -3, 45, meta_of(1, 100, 45, 1, false, false)},
      {20, 3, 5, meta_of(3, 20, 45, 3, false, true)},
      {20, 4, 0, meta_of(4, 20, 45, 3, false, true)},
  };
  for (const auto& c : cases) {
    auto [page, meta] = helper::get_projects_list(github.auth, "acme", nullptr, false, OrderByField::NUMBER,
                                                  OrderByDirection::DESC, {.per_page = c.per_page, .page = c.page});
    EXPECT_EQ(page.size(), c.count);
    EXPECT_EQ(meta, c.meta);
  }
  EXPECT_EQ(github.server.requests_to(kProjectsPath).size(), std::size(cases));  // no cache: GitHub every time
}

TEST(GithubProjectListTest, CursorWalkEndsOnEmptyPagesAndFailsOnRepeatsAndAtMaxPages) {
  fake::FakeGithub github;
  // Makes an answer with one project and, unless param is empty, a Link header to a next page that
  // carries this parameter.
  auto page_with = [&](int number, const std::string& param, const std::string& value) {
    auto response = FakeResponse::json(Json::array({fake::rest_project(number)}));
    if (!param.empty()) response.with_header("Link", fake::link_to(github.server, kProjectsPath, param, value, "next"));
    return response;
  };
  // A next link with a page number and no "after" cursor ends the walk at once, so the second
  // answer is never asked for. An empty page ends it too, even though its link names a further
  // cursor c2.
  const struct {
    std::string name;
    std::vector<FakeResponse> answers;
    std::vector<int> numbers;
    std::size_t requests;
  } cases[] = {
      {"page number", {page_with(1, "page", "2"), page_with(2, "", "")}, {1}, 1},
      {"empty page", {page_with(1, "after", "c1"), FakeResponse::json(Json::array()).with_header(
                                                        "Link", fake::link_to(github.server, kProjectsPath, "after",
                                                                              "c2", "next"))},
       {1},
       2},
  };
  for (const auto& c : cases) {
    github.server.on("GET", kProjectsPath, c.answers);
    // The counts below belong to one case, so the requests of the case before are dropped.
    github.server.clear_requests();
    EXPECT_EQ(numbers_of(helper::_fetch_all_projects(github.auth, "acme")), c.numbers) << c.name;
    EXPECT_EQ(github.server.request_count(), c.requests) << c.name;
  }

  // A repeated cursor fails the walk: the pages read are not passed off as the whole list.
  github.server.on("GET", kProjectsPath, std::vector<FakeResponse>{page_with(1, "after", "c1"), page_with(2, "after", "c1")});
  github.server.clear_requests();
  // A try block and not EXPECT_THROW, because the status and the message are checked as well. FAIL
  // covers the case where nothing is thrown.
  try {
    helper::_fetch_all_projects(github.auth, "acme");
    FAIL() << "a repeated cursor must fail the walk";
  } catch (const vaxo_core::VaxoException& error) {
    EXPECT_EQ(error.status_code(), 502);
    EXPECT_NE(std::string(error.what()).find("repeated the cursor"), std::string::npos);
  }
  // The second answer names cursor c1 again, and the walk stops there; following it a third time
  // could go round forever.
  EXPECT_EQ(github.server.request_count(), 2u);

  // An endless walk fails after GITHUB_MAX_PAGES pages and caches nothing.
  auto settings = *gh::github_settings();
  // A low limit makes the failure reachable in three requests. The settings are copied, changed
  // and set as a whole.
  settings.max_pages = 3;
  gh::set_github_settings(settings);
  // One project per page out of 100000, so the list is nowhere near its end when the limit is
  // reached.
  github.server.on("GET", kProjectsPath, fake::project_pages(github.server, 100000, 1));
  github.server.clear_requests();
  vaxo_core::InProcessCacheService cache;
  try {
    helper::get_projects_list(github.auth, "acme", &cache, false, OrderByField::NUMBER, OrderByDirection::DESC);
    FAIL() << "an endless walk must fail";
  } catch (const vaxo_core::VaxoException& error) {
    EXPECT_EQ(error.status_code(), 502);
    EXPECT_NE(std::string(error.what()).find("more than 3 pages"), std::string::npos);
  }
  // The walk fails once three pages are read and a further one is named, without asking for the
  // fourth.
  EXPECT_EQ(github.server.request_count(), 3u);
  // A part of the list must not be stored, or later calls would take it for the whole.
  EXPECT_EQ(cache.size(), 0u);
}

TEST(GithubProjectsTest, CallerTextsAreOneCheckedPathSegment) {
  fake::FakeGithub github;
  vaxo_core::InProcessCacheService cache;
  // An empty segment would vanish from the path, and the dot segments could be resolved away and
  // lead to a different resource, so encoding alone does not help against them.
  for (const char* org : {"", ".", ".."}) {
    EXPECT_THROW(helper::get_projects_list(github.auth, org, &cache, false, OrderByField::NUMBER, OrderByDirection::DESC),
                 std::invalid_argument);
    EXPECT_THROW(helper::list_project_fields(org, 7, github.auth, &cache), std::invalid_argument);
    EXPECT_THROW(helper::get_project_item(org, 7, 13, github.auth, &cache), std::invalid_argument);
    EXPECT_THROW(helper::update_project_item(org, 7, 13, Json::array(), github.auth), std::invalid_argument);
    // Here the value stands in the repository's place, the other caller text that becomes a path
    // segment.
    EXPECT_THROW(helper::add_item_to_project("acme", 7, org, 42, "Issue", github.auth), std::invalid_argument);
  }
  // The check comes before any request, including the content lookup that an add starts with.
  EXPECT_EQ(github.server.request_count(), 0u);

  github.server.on("GET", "/orgs/a%2Fb/projectsV2", FakeResponse::json(Json::array()));
  helper::get_projects_list(github.auth, "a/b", nullptr, false, OrderByField::NUMBER, OrderByDirection::DESC);
  // The slash is sent as %2F, so "a/b" remains one segment and cannot add a level to the path.
  EXPECT_EQ(github.server.requests().at(0).path, "/orgs/a%2Fb/projectsV2");
}

TEST(GithubProjectItemTest, AddItemLooksUpTheContentIdThenPostsTypeAndId) {
  fake::FakeGithub github;
  const std::string items = kProjectsPath + "/7/items";
  // The id and the number differ on purpose: content is looked up by number 42, but the POST must
  // carry id 1347.
  github.server.on("GET", "/repos/acme/api/issues/42", FakeResponse::json(fake::rest_issue(1347, 42)));
  github.server.on("GET", "/repos/acme/api/pulls/8", FakeResponse::json(fake::rest_issue(9912, 8)));
  // An id of 0 is handled like an absent one, which the next answer covers: both end in "not
  // found" and no POST.
  github.server.on("GET", "/repos/acme/api/issues/43", FakeResponse::json(fake::rest_issue(0, 43)));
  Json no_id = fake::rest_issue(1, 44);
  no_id.erase("id");
  github.server.on("GET", "/repos/acme/api/issues/44", FakeResponse::json(no_id));
  github.server.on("POST", items, FakeResponse::json(fake::rest_project_item(21), 201));

  // The last member holds either the exact body of the POST or the error text; a leading brace
  // tells the two apart.
  const struct {
    std::string type;
    int number;
    std::string body_or_error;
  } cases[] = {
      {"Issue", 42, R"({"type":"Issue","id":1347})"},
      {"PullRequest", 8, R"({"type":"PullRequest","id":9912})"},
      {"issue", 42, "Invalid content type"},
      {"Issue", 43, "Issue or pull request not found"},
      {"Issue", 44, "Issue or pull request not found"},
  };
  for (const auto& c : cases) {
    github.server.clear_requests();
    if (c.body_or_error.front() == '{') {
      // 21 is the id in the answer to the POST, so the helper returns the new project item and not
      // the issue it looked up.
      EXPECT_EQ(helper::add_item_to_project("acme", 7, "api", c.number, c.type, github.auth)["id"], 21);
      const auto posts = github.server.requests_to(items);
      ASSERT_EQ(posts.size(), 1u) << c.type;
      EXPECT_EQ(posts[0].body, c.body_or_error);
    } else {
      try {
        helper::add_item_to_project("acme", 7, "api", c.number, c.type, github.auth);
        ADD_FAILURE() << c.type << " " << c.number << " must fail";
      } catch (const vaxo_core::ValueError& error) {
        EXPECT_EQ(std::string(error.what()), c.body_or_error);
      }
      EXPECT_TRUE(github.server.requests_to(items).empty());
      // A wrong content type is refused before the lookup, hence 0 requests. The two id failures
      // are only known after it, hence 1.
      EXPECT_EQ(github.server.request_count(), c.type == "issue" ? 0u : 1u);
    }
  }
}

TEST(GithubProjectItemTest, UpdateSendsFieldsUnchangedAndRethrowsFailures) {
  fake::FakeGithub github;
  const std::string path = kProjectsPath + "/7/items/13";
  github.server.on("PATCH", path, FakeResponse::json(fake::rest_project_item(13)));
  // The text "5" must not turn into a number, and the null must be sent and not dropped. The ids
  // are out of order to show that the list is not sorted.
  const Json fields = Json::parse(R"([{"id": 9, "value": "5"}, {"id": 2, "value": 2.5}, {"id": 4, "value": null}])");
  EXPECT_EQ(helper::update_project_item("acme", 7, 13, fields, github.auth)["id"], 13);
  EXPECT_EQ(github.server.requests_to(path).at(0).body, R"({"fields":[{"id":9,"value":"5"},{"id":2,"value":2.5},{"id":4,"value":null}]})");

  // Scripts a new answer for the same path, so the same call now meets a failure, which has to
  // arrive as the HTTP error it was.
  github.server.on("PATCH", path, FakeResponse::json({{"message", "Not Found"}}, 404));
  EXPECT_THROW(helper::update_project_item("acme", 7, 13, fields, github.auth), vaxo_http::HttpStatusError);
}

TEST(GithubProjectItemTest, ItemReadWithoutCacheAsksGithubEveryTime) {
  fake::FakeGithub github;
  github.server.on("GET", kProjectsPath + "/7/items/13", FakeResponse::json(fake::rest_project_item(13)));
  // No cache is passed, so nothing can be remembered between the calls and each one costs a
  // request.
  for (int call = 0; call < 2; ++call) helper::get_project_item("acme", 7, 13, github.auth);
  EXPECT_EQ(github.server.request_count(), 2u);
}

}  // namespace
