// Repository statistics against GitHub faked on loopback: 202 while GitHub computes them, the
// answer unchanged once ready, and the contributor list with its query and page meta.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/github/helper/metrics.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::github::QueryPairs;
namespace helper = vaxo_server_plugins::github::helper;

// Gives each test its own fake GitHub, so answers set and requests counted in one test don't reach
// the next.
class GithubMetricsTest : public ::testing::Test {
 protected:
  vaxo_test::github::FakeGithub github;
  // Refers into github, which must stay declared above it because members are initialised in
  // declaration order.
  vaxo_test::FakeServer& server = github.server;
};

TEST_F(GithubMetricsTest, StatisticsAreAbsentWhileComputedAndUnchangedOnceReady) {
  using Read = std::function<helper::StatisticsResult()>;
  // Pairs the last path segment with the helper that reads it, so three endpoints go through the
  // same checks.
  const std::vector<std::pair<std::string, Read>> statistics = {
      {"contributors", [&] { return helper::get_all_contributor_commit_activity("acme", "api", github.auth); }},
      {"commit_activity", [&] { return helper::get_last_year_commit_activity("acme", "api", github.auth); }},
      {"participation", [&] { return helper::get_weekly_commit_count("acme", "api", github.auth); }},
  };
  const Json ready = {{"all", {0, 3, 26}}, {"owner", {0, 1, 2}}};
  for (const auto& [segment, read] : statistics) {
    // The three answers set below are served one per request: the loop uses up both 202s and the
    // read after it gets the 200.
    const std::string path = "/repos/acme/api/stats/" + segment;
    // GitHub answers 202 with an empty body, or sometimes with {}, while it computes.
    server.on("GET", path, {FakeResponse::text("", 202), FakeResponse::json(Json::object(), 202), FakeResponse::json(ready)});
    // The first pass meets the empty body and the second meets {}. Both must come back as null
    // data, so that {} isn't mistaken for finished statistics.
    for (int pending = 0; pending < 2; ++pending) {
      const auto [data, status] = read();
      EXPECT_EQ(status, 202) << segment;
      EXPECT_TRUE(data.is_null()) << segment;
    }
    const auto [data, status] = read();
    EXPECT_EQ(status, 200) << segment;
    // Comparing the dumps also covers the order of the members.
    EXPECT_EQ(data.dump(), ready.dump()) << segment;
    const auto calls = server.requests_to(path);
    // Three reads make exactly three requests, so a helper must hand a 202 back to its caller and
    // not poll by itself. The assertion also guards the indexing below.
    ASSERT_EQ(calls.size(), 3u) << segment;
    EXPECT_EQ(calls[0].query_string, "") << segment;
    EXPECT_EQ(calls[0].header("X-GitHub-Api-Version"), "2022-11-28") << segment;
  }

  server.on("GET", "/repos/acme/gone/stats/participation", FakeResponse::json({{"message", "Not Found"}}, 404));
  EXPECT_THROW(helper::get_weekly_commit_count("acme", "gone", github.auth), vaxo_http::HttpStatusError);
  // As a path segment ".." would turn /repos/acme/../stats into /repos/stats, so the name is
  // refused with an argument error instead of an HTTP status.
  EXPECT_THROW(helper::get_weekly_commit_count("acme", "..", github.auth), std::invalid_argument);
}

TEST_F(GithubMetricsTest, ContributorsQueryAndPageMeta) {
  Json people = Json::array();
  // Contributions fall from 99 to 55, which lets the first entry show that the order was kept.
  for (int n = 1; n <= 45; ++n) people.push_back({{"login", "dev-" + std::to_string(n)}, {"contributions", 100 - n}});
  server.on("GET", "/repos/acme/api/contributors", vaxo_test::github::paged_list(server.base_url(), people));

  // Without options the helper asks for page 1 with 30 entries. The total takes a second read:
  // page 2 holds 15, and 30 + 15 = 45.
  auto [page, meta] = helper::get_repository_contributors("acme", "api", github.auth);
  EXPECT_EQ(page.size(), 30u);
  EXPECT_EQ(page[0]["contributions"], 99);
  EXPECT_EQ(meta.dump(), R"({"page":1,"limit":30,"total":45,"total_page":2,"has_next":true,"has_prev":false})");
  auto calls = server.requests_to("/repos/acme/api/contributors");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].query_params, (QueryPairs{{"per_page", "30"}, {"page", "1"}}));
  EXPECT_EQ(calls[1].query_params, (QueryPairs{{"per_page", "30"}, {"page", "2"}}));

  // "anon" leads the query, also on the read of the last page.
  server.clear_requests();
  // With 20 per page the 45 people fill pages of 20, 20 and 5. The helper goes from page 1
  // straight to page 3 and gets 2 * 20 + 5 = 45.
  std::tie(page, meta) = helper::get_repository_contributors("acme", "api", github.auth, {.anon = "true", .per_page = 20});
  EXPECT_EQ(meta["total"], 45);
  calls = server.requests_to("/repos/acme/api/contributors");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].query_params, (QueryPairs{{"anon", "true"}, {"per_page", "20"}, {"page", "1"}}));
  EXPECT_EQ(calls[1].query_params, (QueryPairs{{"anon", "true"}, {"per_page", "20"}, {"page", "3"}}));

  // Fewer than a page: one request.
  server.clear_requests();
  // Out-of-range options are brought into range: 500 per page becomes 100 and page 0 becomes 1,
  // both in the request and in the meta.
  std::tie(page, meta) = helper::get_repository_contributors("acme", "api", github.auth, {.per_page = 500, .page = 0});
  EXPECT_EQ(page.size(), 45u);
  EXPECT_EQ(meta.dump(), R"({"page":1,"limit":100,"total":45,"total_page":1,"has_next":false,"has_prev":false})");
  EXPECT_EQ(server.requests_to("/repos/acme/api/contributors").at(0).query_params,
            (QueryPairs{{"per_page", "100"}, {"page", "1"}}));
}

}  // namespace
