// Page meta of one page of a GitHub REST list, from its "Link" pages map, with the extra read of
// the last page against GitHub faked on loopback.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/github/helper/pagination.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace helper = vaxo_server_plugins::github::helper;

// Serves a list of five pages with a short last one, so a right total, 4 * 30 + 12 = 132, can't
// come from multiplying pages by page size.
class GithubPageMetaTest : public ::testing::Test {
 protected:
  // The "*" route takes any method, which lets the POST test below read the same pages.
  GithubPageMetaTest() {
    // Every page holds 30 pull requests but page 5, which holds 12.
    server.on("*", "/repos/acme/api/pulls", [](const RecordedRequest& request) {
      // count() is asked before at(), which throws for a missing key. A request without a page
      // number gets a full page.
      const int count = request.query.count("page") && request.query.at("page") == "5" ? 12 : 30;
      // Only the length of the array matters, so the entries are plain ones.
      return FakeResponse::json(Json(std::vector<int>(count, 1)));
    });
  }

  // Fixes the path and token so that a case states just what varies. The default params show up in
  // the query of the extra read.
  Json meta(const Json& pages, std::int64_t per_page, std::int64_t page, std::int64_t count,
            const Json& params = {{"state", "open"}}) {
    return helper::create_github_pagination_meta(pages, per_page, page, count, "repos/acme/api/pulls", params,
                                                 github.auth);
  }

  vaxo_test::github::FakeGithub github;
  vaxo_test::FakeServer& server = github.server;
};

// The total is (last page - 1) * page size + entries on the last page. When the caller's page is
// the last one its own count is used; otherwise the last page is read.
TEST_F(GithubPageMetaTest, TotalsFromTheLastPage) {
  struct Case {
    const char* name;
    Json pages;
    // The caller's page number and the number of entries it held.
    std::int64_t page, count;
    std::optional<std::string> read_page;  // the page read for the total, if any
    const char* meta;
  };
  // On page 1 of 5 the last page is read: 4 * 30 + 12 = 132. On page 5 the given count of 12 makes
  // the read needless. Page 7 without links counts as the last: 6 * 30 + 0 = 180. The has_next and
  // has_prev flags follow the links and not the page number, so page 7 has no previous page. A
  // link of 0 or "" counts as absent, while a cursor that is no number sets has_next but gives no
  // last page.
  const std::vector<Case> cases = {
      {"single page", Json::object(), 1, 7, std::nullopt,
       R"({"page":1,"limit":30,"total":7,"total_page":1,"has_next":false,"has_prev":false})"},
      {"empty list", Json::object(), 1, 0, std::nullopt,
       R"({"page":1,"limit":30,"total":0,"total_page":1,"has_next":false,"has_prev":false})"},
      {"first of five", {{"next", 2}, {"last", 5}}, 1, 30, "5",
       R"({"page":1,"limit":30,"total":132,"total_page":5,"has_next":true,"has_prev":false})"},
      {"middle", {{"prev", 2}, {"next", 4}, {"last", 5}, {"first", 1}}, 3, 30, "5",
       R"({"page":3,"limit":30,"total":132,"total_page":5,"has_next":true,"has_prev":true})"},
      {"last of five", {{"prev", 4}, {"first", 1}}, 5, 12, std::nullopt,
       R"({"page":5,"limit":30,"total":132,"total_page":5,"has_next":false,"has_prev":true})"},
      {"last equals current", {{"last", 5}, {"prev", 4}}, 5, 12, std::nullopt,
       R"({"page":5,"limit":30,"total":132,"total_page":5,"has_next":false,"has_prev":true})"},
      {"beyond the end, last given", {{"prev", 5}, {"last", 5}}, 9, 0, "5",
       R"({"page":9,"limit":30,"total":132,"total_page":5,"has_next":false,"has_prev":true})"},
      {"beyond the end, no last", Json::object(), 7, 0, std::nullopt,
       R"({"page":7,"limit":30,"total":180,"total_page":7,"has_next":false,"has_prev":false})"},
      // Without a "last" link the caller's page is the last; its total stays at the largest
      // integer instead of wrapping to a negative or small number.
      {"largest page, no last", Json::object(), std::numeric_limits<std::int64_t>::max(), 0, std::nullopt,
       R"({"page":9223372036854775807,"limit":30,"total":9223372036854775807,"total_page":9223372036854775807,)"
       R"("has_next":false,"has_prev":false})"},
      {"zero and empty links", {{"next", 0}, {"prev", ""}}, 1, 3, std::nullopt,
       R"({"page":1,"limit":30,"total":3,"total_page":1,"has_next":false,"has_prev":false})"},
      {"cursor last", {{"next", "Y3Vy"}, {"last", "Y3Vy"}}, 1, 30, std::nullopt,
       R"({"page":1,"limit":30,"total":30,"total_page":1,"has_next":true,"has_prev":false})"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    // The dump is compared as text, so the order of the meta's members is checked along with the
    // values.
    EXPECT_EQ(meta(c.pages, 30, c.page, c.count).dump(), c.meta) << c.name;
    const auto calls = server.requests();
    if (!c.read_page) {
      EXPECT_TRUE(calls.empty()) << c.name;
      // Without an extra read there is no request whose query could be checked.
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << c.name;
    // The caller's query first, then the page size and the last page's number.
    EXPECT_EQ(calls[0].query_params,
              (std::vector<std::pair<std::string, std::string>>{{"state", "open"}, {"per_page", "30"}, {"page", *c.read_page}}))
        << c.name;
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer gh-token") << c.name;
  }
}

// The caller's params carry their own per_page and page, which must give way to the page size of
// 30 and the last page.
TEST_F(GithubPageMetaTest, ExtraReadKeepsMethodBodyAndCallerParams) {
  const Json params = {{"state", "closed"}, {"per_page", 100}, {"page", 1}};
  // A copy to show that the helper replaces these values in its own params and leaves the caller's
  // object alone.
  const Json before = params;
  const Json pages = {{"next", 2}, {"last", 5}};
  const Json result = helper::create_github_pagination_meta(pages, 30, 1, 30, "repos/acme/api/pulls", params,
                                                            github.auth, {{"labels", {"bug"}}}, "POST");
  // Uses the page size of 30 passed as an argument. With the 100 from the params it would be 4 *
  // 100 + 12 = 412.
  EXPECT_EQ(result["total"], 132);
  EXPECT_EQ(params, before);
  const auto calls = server.requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].json(), Json({{"labels", {"bug"}}}));
  // The raw string shows that per_page and page appear once each, replaced and not added a second
  // time.
  EXPECT_EQ(calls[0].query_string, "state=closed&per_page=30&page=5");
}

TEST_F(GithubPageMetaTest, RefusesParamsThatAreNoMapAndPassesReadFailuresOn) {
  // The pages map is empty and so needs no extra read, yet the params are still refused: they are
  // checked whether or not they will be used.
  for (const Json& params : {Json(nullptr), Json::array(), Json("state=open")}) {
    try {
      meta(Json::object(), 30, 1, 0, params);
      FAIL() << params.dump();
    } catch (const vaxo_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "params must be a dictionary");
    }
  }
  EXPECT_EQ(server.request_count(), 0u);

  // For GET this takes the place of the fixture's "*" route, so the read of the last page now
  // fails.
  server.on("GET", "/repos/acme/api/pulls", FakeResponse::json({{"message", "Bad credentials"}}, 401));
  try {
    // Page 1 with a last page of 5 forces the extra read.
    meta({{"next", 2}, {"last", 5}}, 30, 1, 30);
    FAIL() << "the failed read of the last page was ignored";
  } catch (const vaxo_http::HttpStatusError& e) {
    // The failure reaches the caller with its status, in place of a meta with a made-up total.
    EXPECT_EQ(e.status(), 401);
  }
}

}  // namespace
