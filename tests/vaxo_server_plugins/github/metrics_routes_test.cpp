// The statistics routes over the HTTP binding with GitHub faked on loopback: the route table,
// GitHub's status passing through (202 included), the period's defaults, the breakdown
// switches, and the pruning of breakdowns itself.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "vaxo_server_plugins/github/fake_user_statistics.h"
#include "vaxo_server_plugins/github/plugin_fixture.h"
#include "vaxo_server_plugins/github/routes/metrics.h"
#include "vaxo_server_plugins/handler/decorators.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
namespace handler = vaxo_server_plugins::handler;
using vaxo_server_plugins::github::routes::GithubMetricsRoutes;

// The local date `days` days before now, "YYYY-MM-DD", worked out here on its own.
std::string local_date(int days) {
  time_t t = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&t, &local);
  // The day may become zero or negative; mktime carries it into the month before. On 3 March,
  // minus 7 gives day -4, which becomes 24 February in a year without a leap day.
  local.tm_mday -= days;
  local.tm_hour = 12;  // noon: no daylight-saving change moves the day
  // A negative flag makes mktime find out for itself whether daylight saving applies on the new
  // date, instead of reusing today's setting.
  local.tm_isdst = -1;
  t = ::mktime(&local);
  ::localtime_r(&t, &local);
  auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  // struct tm counts years from 1900 and months from 0, hence the two additions. The padding keeps
  // the text comparable with the dates in the requests.
  return std::to_string(local.tm_year + 1900) + "-" + two(local.tm_mon + 1) + "-" + two(local.tm_mday);
}

class GithubMetricsRoutesTest : public vaxo_test::github::GithubPluginFixture {
 protected:
  // The base SetUp has to run first because config_ is used right after it. The GraphQL address is
  // pointed at the fake server before the plugin is mounted, so the contribution queries stay on
  // loopback.
  void SetUp() override {
    GithubPluginFixture::SetUp();
    config_->set_override("GITHUB_GRAPHQL_URL", github_.url("/graphql"));
    mount();
    store("octo", "gho_user");
  }
  // Takes the route's path as it appears in the route table and adds the prefix under which the
  // plugin is mounted.
  vaxo_web::Response call(const std::string& path, const Json& body) {
    return client_->post("/connectors/github" + path, body, headers_);
  }
  // The "from" and "to" of the contributions requests made so far.
  std::vector<std::pair<std::string, std::string>> periods() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : github_.requests_to("/graphql")) {
      const Json variables = r.json()["variables"];
      // GraphQL queries share one path, so only their variables tell them apart. Those without a
      // "from" are not contributions requests and are passed over.
      if (variables.contains("from")) out.emplace_back(variables["from"], variables["to"]);
    }
    return out;
  }
};

TEST_F(GithubMetricsRoutesTest, RouteTable) {
  // The names and descriptions are compared character by character, indentation included, and the
  // rows in the order the router returns them. Changing a description or the order of registration
  // means changing this table too.
  const std::vector<std::vector<std::string>> expected = {
      {"/get_all_contributor_commit_activity", "get_all_contributor_commit_activities",
       "Returns the commit activity of all contributors of a repository.\n\n            Args:\n                request: "
       "The request object.\n                http_headers: The headers.\n\n            Returns:\n                Any: "
       "The commit activity of all contributors.\n            "},
      {"/get_the_last_year_of_commit_activity", "get_commit_activity",
       "Returns the last year of commit activity grouped by `week`.\n\n            The days array is a group of commits "
       "per day, starting on `Sunday`.\n\n            Args:\n                request: The request object.\n         "
       "       http_headers: The HTTP headers object.\n            "},
      {"/get_weekly_commit_count", "get_weekly_commit_counts",
       "Returns the weekly commit count of a repository.\n\n            Args:\n                request: The request "
       "object.\n                http_headers: The headers.\n\n            Returns:\n                Any: The weekly "
       "commit count.\n            "},
      {"/get_user_contribution_statistics", "get_user_contribution_statistics",
       "Returns the contribution statistics of a user.\n\n            Args:\n                request: The request "
       "object.\n                http_headers: The HTTP headers object.\n\n            Returns:\n                dict: "
       "The contribution statistics of a user mapped to their username.\n            "},
  };
  std::vector<std::vector<std::string>> table;
  for (const auto& route : plugin_->router->get_routes()) {
    // The router also holds routes of other groups, which are skipped. A route missing from the
    // router leaves the table one row short, so the comparison at the end catches it.
    const bool ours = std::any_of(expected.begin(), expected.end(), [&](const auto& row) { return row[0] == route.path; });
    if (!ours) continue;
    table.push_back({route.path, route.handler->name(), route.handler->description()});
    EXPECT_EQ(handler::method_name(route.method), std::string("POST"));
    EXPECT_FALSE(handler::is_excluded_from_mcp(*route.handler)) << route.path;
  }
  EXPECT_EQ(table, expected);
}

// GitHub's statistics come back with GitHub's status: 202 ("still computing") passes through
// with null data; an error status becomes the host's error answer.
TEST_F(GithubMetricsRoutesTest, RepositoryStatisticsKeepGithubsStatus) {
  // One answer from GitHub and what the host makes of it: the status sent on and the value
  // expected under "data".
  struct Case {
    std::string route, github_path;
    FakeResponse github_answer;
    int status;
    Json data;
  };
  const Json weeks = Json::array({{{"total", 3}, {"week", 1714262400}, {"days", {0, 1, 2, 0, 0, 0, 0}}}});
  // The owner a/b must appear as a%2Fb in GitHub's path. A 202 gives null data whether its body is
  // an empty object or missing altogether, so an unfinished result cannot be mistaken for an empty
  // one. A 500 from GitHub is answered as 502.
  const Case cases[] = {
      {"/get_all_contributor_commit_activity", "/repos/a%2Fb/api/stats/contributors",
       FakeResponse::json(Json::array({{{"total", 3}, {"author", {{"login", "octocat"}}}}})), 200,
       Json::array({{{"total", 3}, {"author", {{"login", "octocat"}}}}})},
      {"/get_the_last_year_of_commit_activity", "/repos/a%2Fb/api/stats/commit_activity", FakeResponse::json(weeks),
       200, weeks},
      {"/get_the_last_year_of_commit_activity", "/repos/a%2Fb/api/stats/commit_activity",
       FakeResponse::json(Json::object(), 202), 202, nullptr},
      {"/get_weekly_commit_count", "/repos/a%2Fb/api/stats/participation",
       FakeResponse::json({{"all", {1, 2}}, {"owner", {0, 1}}}), 200, {{"all", {1, 2}}, {"owner", {0, 1}}}},
      {"/get_weekly_commit_count", "/repos/a%2Fb/api/stats/participation", FakeResponse::status_only(202), 202, nullptr},
      {"/get_all_contributor_commit_activity", "/repos/a%2Fb/api/stats/contributors",
       FakeResponse::json({{"message", "Server Error"}}, 500), 502, nullptr},  // answered as a gateway
  };
  for (const auto& c : cases) {
    // Several rows use the same GitHub path with different answers, so the route of the row before
    // has to go first.
    github_.clear_routes();
    github_.clear_requests();
    github_.on("GET", c.github_path, c.github_answer);
    auto answer = call(c.route, {{"owner", "a/b"}, {"repo", "api"}});
    EXPECT_EQ(answer.status, c.status) << c.route << " " << answer.body;
    // Only successful answers have the data and meta envelope; for the error row the status alone
    // is compared.
    if (c.status < 400) {
      EXPECT_EQ(answer.json_body(), (Json{{"data", c.data}, {"meta", nullptr}})) << c.route;
    }
    // Exactly one request per call: a 202 is not polled until the numbers are ready, and a 500 is
    // not retried.
    EXPECT_EQ(github_.requests_to(c.github_path).size(), 1u) << c.route;
  }
}

TEST_F(GithubMetricsRoutesTest, PeriodDefaultsToTheLastWeekEndingToday) {
  vaxo_test::github::serve_contributions(github_, {.repositories = 1, .items = 1});
  // Both dates are in local time, as the route's defaults are expected to be. Near midnight a UTC
  // date could differ from them by a day.
  const std::string week_ago = local_date(7), today = local_date(0);
  struct Case {
    Json body;
    std::string from, to;  // dates the contributions request covers
  };
  // Empty texts count as absent. When only "since" is given the period still ends today, not a
  // week after its start.
  const Case cases[] = {
      // A login per case: the statistics of a login and period are kept in the cache.
      {{{"username", "octo-1"}}, week_ago, today},
      {{{"username", "octo-2"}, {"since", ""}, {"until", ""}}, week_ago, today},
      {{{"username", "octo-3"}, {"since", "2024-01-01"}}, "2024-01-01", today},
      {{{"username", "octo-4"}, {"since", "2024-01-01"}, {"until", "2024-01-31"}}, "2024-01-01", "2024-01-31"},
  };
  for (const auto& c : cases) {
    github_.clear_requests();
    auto answer = call("/get_user_contribution_statistics", c.body);
    ASSERT_EQ(answer.status, 200) << c.body.dump() << " " << answer.body;
    const auto asked = periods();
    // Stops the test before asked[0] is read from an empty vector.
    ASSERT_FALSE(asked.empty()) << c.body.dump();
    // The first ten characters are the date; the time of day that follows is left out of the
    // comparison.
    EXPECT_EQ(asked[0].first.substr(0, 10), c.from) << c.body.dump();
    EXPECT_EQ(asked[0].second.substr(0, 10), c.to) << c.body.dump();
  }

  // With neither a username nor an organization there is nobody to report on, so the request is
  // refused with 400 and a message naming both fields.
  auto nobody = call("/get_user_contribution_statistics", Json::object());
  EXPECT_EQ(nobody.status, 400) << nobody.body;
  EXPECT_NE(nobody.body.find("Either username or organization must be provided"), std::string::npos) << nobody.body;
}

// Collects every key in `value` at any depth.
void keys_of(const Json& value, std::vector<std::string>& out) {
  // A key is recorded before its value is searched, and repeated keys are kept, so the caller can
  // count them. Plain values end the recursion and add nothing.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      out.push_back(key);
      keys_of(member, out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) keys_of(item, out);
  }
}

TEST_F(GithubMetricsRoutesTest, BreakdownSwitches) {
  // Two repositories with two items each give the figures checked below: a total of 4, a count of
  // 2 per repository and the numbers 1 and 2.
  vaxo_test::github::serve_contributions(github_, {.repositories = 2, .items = 2});
  struct Case {
    Json flags;
    bool breakdown;     // "breakdown" keys present
    bool number_lists;  // the issue and pull-request numbers kept
  };
  // exclude_breakdown outranks the other switch: in the last row the detailed lists are asked for,
  // but they have no breakdown left to appear in.
  const Case cases[] = {
      {{{"exclude_breakdown", false}, {"exclude_detailed_breakdown", false}}, true, true},
      {Json::object(), true, false},  // the defaults: false, true
      {{{"exclude_breakdown", true}}, false, false},
      {{{"exclude_breakdown", true}, {"exclude_detailed_breakdown", false}}, false, false},
  };
  for (const auto& c : cases) {
    Json body = {{"username", "octocat"}, {"since", "2024-01-01"}, {"until", "2024-01-31"},
                 {"statistics", {"issue", "pull_request", "pull_request_review"}}};
    // The flags are merged over the common body. An empty object adds nothing, so that row
    // exercises the route's own defaults.
    body.update(c.flags);
    auto answer = call("/get_user_contribution_statistics", body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json data = answer.json_body()["data"];
    ASSERT_TRUE(data.contains("octocat")) << answer.body;
    const Json& user = data["octocat"];
    EXPECT_TRUE(user["commits_stats"].is_null()) << "kinds not asked for stay null";
    // The total is expected in every row, including those without a breakdown, so pruning must
    // leave the sums alone. The fallback of -1 turns a missing member into a failed comparison.
    EXPECT_EQ(user["issues_stats"].value("total_contributions", -1), 4) << answer.body;
    std::vector<std::string> keys;
    keys_of(user, keys);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "breakdown") > 0, c.breakdown) << c.flags.dump();
    // Without a breakdown there are no rows to index, so the checks below would have nothing to
    // read.
    if (!c.breakdown) continue;
    const Json& issue_row = user["issues_stats"]["breakdown"][0];
    const Json& pr_row = user["prs_stats"]["breakdown"][0];
    EXPECT_EQ(issue_row["repository"], "acme/repo-0") << answer.body;
    EXPECT_EQ(issue_row.value("count", -1), 2) << answer.body;
    // When the numbers are excluded the member stays as an empty list, so a reader of the answer
    // still finds the key.
    EXPECT_EQ(issue_row["issue_numbers"], c.number_lists ? Json({1, 2}) : Json::array()) << c.flags.dump();
    EXPECT_EQ(pr_row["pull_request_numbers"], c.number_lists ? Json({1, 2}) : Json::array()) << c.flags.dump();
  }
}

TEST(GithubExcludeBreakdownsTest, PrunesACopy) {
  // The input mixes regular rows with odd ones: a number member that is an object or a plain
  // number, a row that is a list or a text, and a "breakdown" that is not a list. Each shows where
  // pruning has to stop.
  const Json stats = Json::parse(R"({
    "total": 3,
    "breakdown": [
      {"repository": "acme/api", "count": 2, "issue_numbers": [1, 2], "pull_request_numbers": {"kept": true},
       "labels": ["bug"], "extra": {"nested": 1}},
      [1, 2],
      "plain",
      {"repository": "acme/web", "issue_numbers": 7}
    ],
    "nested": {"breakdown": [{"repository": "x", "issue_numbers": [9]}], "other": [{"breakdown": 1}]}
  })");
  const Json before = stats;
  struct Case {
    bool detailed;
    Json expected;
  };
  // With false, "breakdown" goes at every depth, and the object that held nothing else becomes {}.
  // With true the rows stay but are trimmed: issue_numbers [1, 2] becomes [], while labels, extra
  // and the row that is a list disappear. Number members that are not lists, the text row and the
  // breakdown of 1 are kept.
  const Case cases[] = {
      {false, Json::parse(R"({"total": 3, "nested": {"other": [{}]}})")},
      {true, Json::parse(R"({
        "total": 3,
        "breakdown": [
          {"repository": "acme/api", "count": 2, "issue_numbers": [], "pull_request_numbers": {"kept": true}},
          "plain",
          {"repository": "acme/web", "issue_numbers": 7}
        ],
        "nested": {"breakdown": [{"repository": "x", "issue_numbers": []}], "other": [{"breakdown": 1}]}
      })")},
  };
  for (const auto& c : cases) EXPECT_EQ(GithubMetricsRoutes::exclude_breakdowns(stats, c.detailed), c.expected);
  EXPECT_EQ(stats, before) << "the input stays as it was";

  // Values without any breakdown, scalars and null included, must come back equal, because the
  // recursion meets such values at its leaves.
  for (const Json& plain : {Json(5), Json("text"), Json(nullptr), Json::object(), Json::array()})
    EXPECT_EQ(GithubMetricsRoutes::exclude_breakdowns(plain, true), plain);
}

}  // namespace
