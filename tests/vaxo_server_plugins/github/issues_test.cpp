// Issue reads and writes against a fake GitHub: the query and body maps sent, the page meta,
// paths built from single segments, and the comment listing (paging to an empty page, the
// cache entry per token digest, text-compared date bounds, stable sort, in-memory pages).
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/services.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_http/errors.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_issues.h"
#include "vaxo_server_plugins/github/helper/issues.h"

namespace {

namespace gh = vaxo_test::github;
namespace helper = vaxo_server_plugins::github::helper;
namespace model = vaxo_server_plugins::github::helper::model;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Used both to register answers and to count the requests received, so it has to equal the path
// the helper builds for owner acme and repo api. A different path would leave the counts at zero.
const std::string kIssues = "/repos/acme/api/issues";
const std::string kComments = "/repos/acme/api/issues/7/comments";

class GithubIssuesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so routes and recorded requests start
  // fresh and no test depends on what another one registered.
  gh::FakeGithub github;
};

TEST_F(GithubIssuesTest, IssueListQueryKeepsOrderDropsAbsentAndSendsEmptyTexts) {
  github.server.on("GET", kIssues, FakeResponse::json(Json::array()));
  // One call and the exact query it has to produce. Pairs is a vector, not a map, so comparing it
  // checks the order of the parameters as well as their values.
  struct Case {
    helper::GetIssuesOptions options;
    Pairs sent;
  };
  // The paging rows show the limits: a size of 0 falls back to 30, 500 is cut to 100, and pages 0
  // and -3 both become 1. An unset option leaves no parameter, while labels set to "" still goes
  // out as an empty one.
  const std::vector<Case> cases = {
      {{}, {{"per_page", "30"}, {"page", "1"}}},
      {{.per_page = 0, .page = 0}, {{"per_page", "30"}, {"page", "1"}}},
      {{.per_page = 500, .page = -3}, {{"per_page", "100"}, {"page", "1"}}},
      {{.state = helper::IssueState::ALL, .labels = "", .per_page = 7, .page = 2},
       {{"state", "all"}, {"labels", ""}, {"per_page", "7"}, {"page", "2"}}},
      {{.milestone = "3",
        .state = helper::IssueState::CLOSED,
        .assignee = "octocat",
        .creator = "hubot",
        .mentioned = "monalisa",
        .labels = "bug,ui",
        .sort = "long-running",
        .direction = "asc",
        .since = "2024-05-01T00:00:00Z"},
       {{"milestone", "3"},
        {"state", "closed"},
        {"assignee", "octocat"},
        {"creator", "hubot"},
        {"mentioned", "monalisa"},
        {"labels", "bug,ui"},
        {"sort", "long-running"},
        {"direction", "asc"},
        {"since", "2024-05-01T00:00:00Z"},
        {"per_page", "30"},
        {"page", "1"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Without this the requests of earlier rows would still be recorded and the count of one below
    // would fail from the second row on.
    github.server.clear_requests();
    // The fake answers with an empty array and no Link header, so there is no last page to look up
    // and a single request is enough.
    auto [issues, meta] = helper::get_issues("acme", "api", github.auth, cases[i].options);
    EXPECT_TRUE(issues.empty());
    const auto calls = github.server.requests_to(kIssues);
    ASSERT_EQ(calls.size(), 1u) << i;
    EXPECT_EQ(calls[0].query_params, cases[i].sent) << i;
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer gh-token");
  }
}

TEST_F(GithubIssuesTest, IssueListKeepsPullRequestsAndCountsTheLastPage) {
  // The second issue gets a pull_request member. The listing has to keep that issue and expose the
  // member as a PullRequest in the variant instead of filtering the entry out.
  Json page = {gh::rest_issue_json(1), gh::rest_issue_json(2)};
  page[1]["pull_request"] = {{"url", "a"}, {"html_url", "b"}, {"diff_url", "c"}, {"patch_url", "d"}};
  // The Link header names page 3 as the last one. The issue list itself carries no total, so the
  // count has to be worked out from this header and the length of that last page.
  const std::string link = "<" + github.server.url(kIssues) + "?state=open&per_page=2&page=2>; rel=\"next\", <" +
                           github.server.url(kIssues) + "?state=open&per_page=2&page=3>; rel=\"last\"";
  // The handler captures page and link by reference, so both must live until the last request is
  // answered. Page 3 returns one issue and any other page returns two along with the header.
  github.server.on("GET", kIssues, [&](const vaxo_test::RecordedRequest& r) {
    if (r.query.at("page") == "3") return FakeResponse::json(Json::array({gh::rest_issue_json(5)}));
    return FakeResponse::json(page).with_header("Link", link);
  });

  auto [issues, meta] = helper::get_issues("acme", "api", github.auth, {.state = helper::IssueState::OPEN, .per_page = 2});
  // Only the requested page is returned. Issue 5, read from the last page for the count, must not
  // show up in the list.
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].number, 1);
  EXPECT_TRUE(std::holds_alternative<vaxo_server_plugins::github::entities::PullRequest>(issues[1].pull_request));
  // The total is two full pages of 2 plus the single issue on page 3, which makes 5. Page 1 of 3
  // has a next page and no previous one.
  EXPECT_EQ(meta, Json::parse(R"({"page": 1, "limit": 2, "total": 5, "total_page": 3, "has_next": true,
                                  "has_prev": false})"));
  const auto calls = github.server.requests_to(kIssues);
  ASSERT_EQ(calls.size(), 2u);
  // The counting request repeats the state filter and the page size, since a different value for
  // either would change what page 3 holds. With two calls in all, page 2 is never fetched.
  EXPECT_EQ(calls[1].query_params, (Pairs{{"state", "open"}, {"per_page", "2"}, {"page", "3"}}));
}

TEST_F(GithubIssuesTest, NewIssueBodyInOrderWithoutAbsentEntries) {
  github.server.on("POST", kIssues, FakeResponse::json(gh::rest_issue_json(42), 201));
  auto issue = helper::create_issue("acme", "api", github.auth, "Crash");
  EXPECT_EQ(issue.number, 42);
  // Here the optional arguments are given but empty: the body is "" and labels is an empty list.
  // Both have to be sent as they are, unlike the first call, where they are absent and leave no
  // key.
  issue = helper::create_issue("acme", "api", github.auth, "Crash", "", std::vector<std::string>{"octocat"},
                               std::vector<std::string>{}, 3);
  const auto calls = github.server.requests_to(kIssues);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  // Comparing the dumped text instead of the parsed value makes the key order count: title comes
  // before body, so keys follow insertion and not the alphabet.
  EXPECT_EQ(calls[0].json().dump(), R"({"title":"Crash"})");
  EXPECT_EQ(calls[1].json().dump(),
            R"({"title":"Crash","body":"","assignees":["octocat"],"labels":[],"milestone":3})");
  EXPECT_EQ(calls[1].query_string, "");
}

TEST_F(GithubIssuesTest, NewCommentTurnsEscapedLineBreaksIntoLineFeeds) {
  const Json created = {{"id", 11}, {"body", "x"}, {"body_html", "<p>x</p>"}};
  github.server.on("POST", kComments, FakeResponse::json(created, 201));
  // In a raw string \n is two characters, a backslash and an n, and that pair becomes one line
  // feed. A real line feed stays. In a\\nb only the second backslash belongs to the pair, so the
  // first one survives before the line feed. \t and lone backslashes are left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(first\nsecond)", "first\nsecond"},
      {"first\nsecond", "first\nsecond"},
      {R"(a\\nb)", "a\\\nb"},
      {R"(tab\t and \ alone\)", R"(tab\t and \ alone\)"},
  };
  for (const auto& [given, sent] : cases) {
    github.server.clear_requests();
    // The created comment comes back just as GitHub answered it, including body_html, without
    // being mapped to a type of its own.
    EXPECT_EQ(helper::add_issue_comment("acme", "api", 7, github.auth, given), created);
    const auto calls = github.server.requests_to(kComments);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].json(), Json({{"body", sent}})) << given;
    // This media type asks GitHub for the rendered forms of the body next to the raw text; with
    // the default type body_html would not be in the answer.
    EXPECT_EQ(calls[0].header("Accept"), "application/vnd.github.full+json");
  }
}

TEST_F(GithubIssuesTest, CallerTextsAreOneSegmentAndBadOnesSendNothing) {
  // The slash inside the repository name has to arrive as %2F. Sent bare, it would split the name
  // into two segments and address another path.
  github.server.on("GET", "/repos/acme/my%2Frepo/issues", FakeResponse::json(Json::array()));
  EXPECT_NO_THROW(helper::get_issues("acme", "my/repo", github.auth));
  github.server.clear_requests();
  // These texts cannot stand as one path segment: an empty one leaves a gap, and "." and ".." can
  // be folded away when a URL is normalised, so the request would reach a different resource.
  for (const std::string bad : {"", ".", ".."}) {
    EXPECT_THROW(helper::get_issue(bad, "api", 1, github.auth), std::invalid_argument);
    EXPECT_THROW(helper::get_issues("acme", bad, github.auth), std::invalid_argument);
    EXPECT_THROW(helper::create_issue(bad, "api", github.auth, "t"), std::invalid_argument);
    EXPECT_THROW(helper::add_issue_comment("acme", bad, 1, github.auth, "b"), std::invalid_argument);
    vaxo_core::InProcessCacheService cache;
    EXPECT_THROW(helper::get_issue_comments(bad, "api", 1, github.auth, cache), std::invalid_argument);
  }
  // The count was cleared after the valid call, so zero shows that each bad text is rejected
  // before anything is sent, not by an answer from the server.
  EXPECT_EQ(github.server.request_count(), 0u);
}

TEST_F(GithubIssuesTest, ErrorStatusesReachTheCaller) {
  // The wildcard method and the prefix match let one route answer the reads and the writes below
  // with 404.
  github.server.on("*", "/repos/", FakeResponse::json({{"message", "Not Found"}}, 404), vaxo_test::Match::prefix);
  EXPECT_THROW(helper::get_issues("acme", "api", github.auth), vaxo_http::HttpStatusError);
  EXPECT_THROW(helper::create_issue("acme", "api", github.auth, "t"), vaxo_http::HttpStatusError);
  EXPECT_THROW(helper::add_issue_comment("acme", "api", 7, github.auth, "b"), vaxo_http::HttpStatusError);
  // EXPECT_THROW cannot look into the exception, so the status is checked in a catch block. FAIL
  // covers the case where the call returns normally and the block is never entered.
  try {
    helper::get_issue("acme", "api", 7, github.auth);
    FAIL() << "no error";
  } catch (const vaxo_http::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

// ---- comments ----

class GithubIssueCommentsTest : public GithubIssuesTest {
 protected:
  // Calls within one test share the cache member, so a second call is answered from the entry the
  // first one left, unless force_new is set or that entry is an empty list. The request counts in
  // these tests rely on this.
  std::pair<Json, Json> list(const helper::GetIssueCommentsOptions& options = {}) {
    return helper::get_issue_comments("acme", "api", 7, github.auth, cache, options);
  }
  static std::vector<int> ids(const Json& comments) {
    std::vector<int> out;
    for (const auto& c : comments) out.push_back(c.at("id").get<int>());
    return out;
  }
  // Builds the key from the same parts as the helper: a fixed name, the issue's path and the
  // SHA-512 digest of the token. If the helper's key changes, this one must follow, or the lookups
  // find nothing.
  std::string key_for(const std::string& token) const {
    return vaxo_core::CacheService::build_key(helper::GITHUB_ISSUE_COMMENT_CACHE_KEY, "acme/api/7",
                                              vaxo_core::sha512_hex(token));
  }

  vaxo_core::InProcessCacheService cache;
};

TEST_F(GithubIssueCommentsTest, FetchesPagesOfHundredUntilAnEmptyPage) {
  // The listing stops only at an empty page, not at a short one. No comments take 1 request, 100
  // take a full page and an empty one, and 101 take pages of 100, 1 and 0, hence 3.
  for (const auto& [count, requests] : std::vector<std::pair<int, std::size_t>>{{0, 1}, {100, 2}, {101, 3}}) {
    github.server.clear_requests();
    const auto comments = gh::rising_comments(count);
    gh::serve_comment_pages(github.server, kComments, comments);
    // force_new is needed because the key is the same in each round; without it the round of 101
    // would be served the 100 comments cached before.
    auto [page, meta] = list({.force_new = true, .per_page = 100});
    EXPECT_EQ(meta["total"], count);
    const auto calls = github.server.requests_to(kComments);
    ASSERT_EQ(calls.size(), requests) << count;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].query_params,
                (Pairs{{"owner", "acme"}, {"repo", "api"}, {"page", std::to_string(i + 1)}, {"per_page", "100"}}));
    }
    // The entry holds the whole listing, not the page returned: with 101 comments the caller gets
    // 100 and the cache 101. An empty listing is stored too.
    EXPECT_EQ(vaxo_json::parse(*cache.get(key_for("gh-token"))).size(), static_cast<std::size_t>(count));
  }
}

TEST_F(GithubIssueCommentsTest, AListingThatDoesNotEndOrFailsCachesNothing) {
  auto settings = *vaxo_server_plugins::github::github_settings();
  // With 200 comments both allowed pages are full, so the limit is reached before an empty page
  // proves the end. The helper then throws instead of returning a list that may be cut short.
  settings.max_pages = 2;
  vaxo_server_plugins::github::set_github_settings(settings);
  gh::serve_comment_pages(github.server, kComments, gh::rising_comments(200));
  EXPECT_THROW(list(), vaxo_server_plugins::github::client::GithubListingError);
  EXPECT_EQ(github.server.requests_to(kComments).size(), 2u);

  // The first page succeeds and the second fails. The hundred comments already read must be
  // dropped, since caching them would pass off a partial list as complete.
  github.server.on("GET", kComments,
                   std::vector<FakeResponse>{FakeResponse::json(gh::rising_comments(100)),
                                             FakeResponse::json({{"message", "Server Error"}}, 500)});
  EXPECT_THROW(list(), vaxo_http::HttpStatusError);
  EXPECT_FALSE(cache.get(key_for("gh-token")));
}

// The entry belongs to one token digest; it is read while it lives, rewritten on force_new,
// and an entry holding an empty list is fetched again.
void expect_cache_per_token(gh::FakeGithub& github, vaxo_core::CacheService& cache) {
  // Three comments cost two requests, the page holding them and the empty one after it. The
  // requests are never cleared here, so each real fetch raises the running count by 2 and a cache
  // hit leaves it unchanged.
  gh::serve_comment_pages(github.server, kComments, gh::rising_comments(3));
  vaxo_server_plugins::auth::BearerTokenAuthentication other{"other-token"};
  auto fetches = [&] { return github.server.requests_to(kComments).size(); };

  EXPECT_EQ(helper::get_issue_comments("acme", "api", 7, github.auth, cache).second["total"], 3);
  EXPECT_EQ(fetches(), 2u);
  // Page 2 of three comments is cut from the cached list. The total stays 3 and nothing is
  // fetched, so paging options are not part of the key.
  EXPECT_EQ(helper::get_issue_comments("acme", "api", 7, github.auth, cache, {.page = 2}).second["total"], 3);
  EXPECT_EQ(fetches(), 2u);
  helper::get_issue_comments("acme", "api", 7, other, cache);
  EXPECT_EQ(fetches(), 4u);
  const auto key = vaxo_core::CacheService::build_key(helper::GITHUB_ISSUE_COMMENT_CACHE_KEY, "acme/api/7",
                                                      vaxo_core::sha512_hex("gh-token"));
  const auto stored = cache.get(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(vaxo_json::parse(*stored), Json(gh::rising_comments(3)));
  EXPECT_EQ(stored->find("gh-token"), std::string::npos);

  // Overwrites the live entry with an empty list. The next call must not take it for an answer,
  // and the count goes from 4 to 6.
  cache.set(key, "[]", 300);
  helper::get_issue_comments("acme", "api", 7, github.auth, cache);
  EXPECT_EQ(fetches(), 6u);
  // GitHub now has a fourth comment while the entry still holds three. Only force_new reveals it,
  // and the plain call after it also sees 4 without a request, which proves the entry was
  // rewritten.
  gh::serve_comment_pages(github.server, kComments, gh::rising_comments(4));
  EXPECT_EQ(helper::get_issue_comments("acme", "api", 7, github.auth, cache, {.force_new = true}).second["total"], 4);
  EXPECT_EQ(fetches(), 8u);
  EXPECT_EQ(helper::get_issue_comments("acme", "api", 7, github.auth, cache).second["total"], 4);
  EXPECT_EQ(fetches(), 8u);
}

TEST_F(GithubIssueCommentsTest, CacheEntryPerTokenDigestInProcess) { expect_cache_per_token(github, cache); }

TEST_F(GithubIssueCommentsTest, CacheEntryPerTokenDigestInRedis) {
  const auto url = vaxo_test::redis_url();
  VAXO_REQUIRE_SERVICE(url, "Redis");
  // The random part of the prefix keeps this run's keys apart from those of other runs on the same
  // Redis, whose entries would upset the request counts.
  vaxo_core::RedisCacheService redis(*url, "gh17-issues-" + vaxo_core::random_token(6) + ":");
  expect_cache_per_token(github, redis);
}

TEST_F(GithubIssueCommentsTest, DateBoundsAreInclusiveTextComparisons) {
  const std::vector<Json> comments = {gh::comment_json(1, "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"),
                                      gh::comment_json(2, "2024-05-01T12:30:00Z", "2024-05-03T00:00:00Z"),
                                      gh::comment_json(3, "2024-05-02T00:00:00Z", "2024-05-02T00:00:00Z"),
                                      gh::comment_json(4, "", "2024-05-03T00:00:00Z")};
  Json without_date = gh::comment_json(5, "2024-05-01T06:00:00Z", "2024-05-02T00:00:00Z");
  without_date.erase("updated_at");
  std::vector<Json> all = comments;
  all.push_back(without_date);
  gh::serve_comment_pages(github.server, kComments, all);

  struct Case {
    helper::GetIssueCommentsOptions options;
    std::vector<int> ids;  // oldest first
  };
  // Empty bounds count as no bounds; taken literally, an empty upper bound would reject every
  // date. Comment 4, with its empty creation date, is left out even without bounds. The offset row
  // shows the text comparison: 13:00+02:00 is 11:00Z and would admit comment 2 at 12:30Z, but as
  // text "13" is above "12", so only 3 remains.
  const std::vector<Case> cases = {
      {{}, {1, 2, 3}},
      {{.created_at_from = "", .created_at_to = ""}, {1, 2, 3}},
      {{.created_at_from = "2024-05-01T12:30:00Z", .created_at_to = "2024-05-02T00:00:00Z"}, {2, 3}},
      {{.created_at_to = "2024-05-01T12:30:00Z"}, {1, 2}},
      // A bare date is compared as text: as a lower bound it admits the whole day, as an upper
      // bound nothing of it.
      {{.created_at_from = "2024-05-02"}, {3}},
      {{.created_at_to = "2024-05-01"}, {}},
      // An offset in a bound is not applied.
      {{.created_at_from = "2024-05-01T13:00:00+02:00"}, {3}},
      {{.updated_at_from = "2024-05-02T00:00:00Z", .updated_at_to = "2024-05-02T00:00:00Z"}, {1, 3}},
      // 5 lacks "updated_at": no bound admits it.
      {{.created_at_from = "2024-05-01T06:00:00Z", .updated_at_to = "2024-05-03T00:00:00Z"}, {2, 3}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto options = cases[i].options;
    // The default order is newest first, so ascending is set to match the expected ids.
    options.direction = model::Direction::ASC;
    EXPECT_EQ(ids(list(options).first), cases[i].ids) << i;
  }
  // All rows together cost one fetch of two requests. The bounds are applied to the cached list
  // after it is read, so they must not become part of the key.
  EXPECT_EQ(github.server.requests_to(kComments).size(), 2u);
}

TEST_F(GithubIssueCommentsTest, SortIsStableInBothDirections) {
  // 2 and 3 share their update time; 4 lacks one (sorts as "").
  std::vector<Json> comments = {gh::comment_json(1, "2024-05-04T00:00:00Z", "2024-05-05T00:00:00Z"),
                                gh::comment_json(2, "2024-05-01T00:00:00Z", "2024-05-06T00:00:00Z"),
                                gh::comment_json(3, "2024-05-03T00:00:00Z", "2024-05-06T00:00:00Z"),
                                gh::comment_json(4, "2024-05-02T00:00:00Z", "2024-05-07T00:00:00Z")};
  comments[3]["updated_at"] = nullptr;
  const Json refs = Json(comments);
  using F = model::IssueCommentOrderField;
  using D = model::Direction;
  auto sorted = [&](F field, D direction) {
    std::vector<int> out;
    // The references are pointers into refs, which outlives every call of this lambda. Sorting
    // moves the pointers and leaves the comments where they are.
    for (const Json* c : helper::_sort_comments(helper::CommentRefs{&refs[0], &refs[1], &refs[2], &refs[3]}, field,
                                                direction)) {
      out.push_back(c->at("id").get<int>());
    }
    return out;
  };
  EXPECT_EQ(sorted(F::UPDATED_AT, D::ASC), (std::vector<int>{4, 1, 2, 3}));
  // Comments 2 and 3 tie and keep their input order in both directions. Reversing the ascending
  // result would give 3, 2, 1, 4, so descending needs a stable sort of its own.
  EXPECT_EQ(sorted(F::UPDATED_AT, D::DESC), (std::vector<int>{2, 3, 1, 4}));
  EXPECT_EQ(sorted(F::CREATED_AT, D::ASC), (std::vector<int>{2, 4, 3, 1}));

  comments.pop_back();
  gh::serve_comment_pages(github.server, kComments, comments);
  EXPECT_EQ(ids(list().first), (std::vector<int>{1, 3, 2}));  // newest created first by default
  EXPECT_EQ(ids(list({.order_by = F::UPDATED_AT}).first), (std::vector<int>{2, 3, 1}));
}

TEST_F(GithubIssueCommentsTest, PagesAreCutInMemoryWithTheirMeta) {
  gh::serve_comment_pages(github.server, kComments, gh::rising_comments(45));
  struct Case {
    // An empty optional leaves the value to the helper's default, which the second row needs to
    // tell apart from an explicit 0.
    std::optional<std::int64_t> per_page, page;
    int first_id;
    std::size_t size;
    const char* meta;
  };
  // Ids run from 1 to 45 and the newest comes first, so page 2 of 30 skips 45 to 16 and starts at
  // 15. A page past the end is empty but keeps its number in the meta. For the largest page the
  // offset, (page - 1) * 100, does not fit in 64 bits, and the result must still be an empty page.
  const std::vector<Case> cases = {
      {30, 2, 15, 15, R"({"page":2,"limit":30,"total":45,"total_page":2,"has_next":false,"has_prev":true})"},
      {std::nullopt, std::nullopt, 45, 30,
       R"({"page":1,"limit":30,"total":45,"total_page":2,"has_next":true,"has_prev":false})"},
      {0, 0, 45, 30, R"({"page":1,"limit":30,"total":45,"total_page":2,"has_next":true,"has_prev":false})"},
      {500, -4, 45, 45, R"({"page":1,"limit":100,"total":45,"total_page":1,"has_next":false,"has_prev":false})"},
      {10, 3, 25, 10, R"({"page":3,"limit":10,"total":45,"total_page":5,"has_next":true,"has_prev":true})"},
      {30, 3, 0, 0, R"({"page":3,"limit":30,"total":45,"total_page":2,"has_next":false,"has_prev":true})"},
      {100, std::numeric_limits<std::int64_t>::max(), 0, 0,
       R"({"page":9223372036854775807,"limit":100,"total":45,"total_page":1,"has_next":false,"has_prev":true})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto [page, meta] = list({.per_page = cases[i].per_page, .page = cases[i].page});
    EXPECT_EQ(meta.dump(), cases[i].meta) << i;
    ASSERT_EQ(page.size(), cases[i].size) << i;
    // Rows that expect an empty page carry a first_id of 0 that is never compared.
    if (!page.empty()) {
      EXPECT_EQ(page[0]["id"], cases[i].first_id) << i;
    }
  }

  github.server.clear_requests();
  gh::serve_comment_pages(github.server, kComments, {});
  // The entry with 45 comments is still cached, so force_new is needed to see the empty listing. A
  // total of 0 gives 0 pages, while the page number stays 1.
  auto [page, meta] = list({.force_new = true});
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(meta.dump(), R"({"page":1,"limit":30,"total":0,"total_page":0,"has_next":false,"has_prev":false})");
}

}  // namespace
