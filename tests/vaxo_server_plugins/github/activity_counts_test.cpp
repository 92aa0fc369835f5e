// A login's activity counted repository by repository against GitHub faked on loopback: the
// tally, the commit totals and their error answers, the pull-request walk (created and merged
// in the period, the bounds, the stop at the first result updated before the period), issue
// counts over every page, failing repositories and searches, and the active-repository check.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vaxo_core/datetime.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "vaxo_server_plugins/github/helper/activity_counts.h"

namespace {

using vaxo_core::DateTime;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::link_header;
using vaxo_test::github::numbered;
using vaxo_test::github::paged_list;
namespace client = vaxo_server_plugins::github::client;
namespace helper = vaxo_server_plugins::github::helper;

DateTime at(const std::string& iso) { return vaxo_core::parse_iso8601(iso); }

// Builds the expected tally. The arguments are four plain integers in the order commits, pull
// requests created, pull requests merged, issues, so the compiler won't notice a swap. The keys
// must keep this order as well, because some tests compare the dumped text and not just the
// values.
Json counts(long long commit, long long pr, long long merged, long long issue) {
  return {{"Commit", commit}, {"PullRequest", pr}, {"PullRequestMerged", merged}, {"Issue", issue}};
}

// Wraps the smallest JSON these tests need in a repository object. The short name is whatever
// follows the first slash, so "acme/api" gives "api". Without a slash, find returns npos, adding 1
// wraps to 0, and the whole string becomes the name.
client::GithubRepository repo(const std::string& full_name) {
  return client::GithubRepository{Json{{"full_name", full_name}, {"name", full_name.substr(full_name.find('/') + 1)}}};
}

// A search item as GitHub's issue search gives it; `merged_at` only for pull requests.
Json search_item(int number, const std::string& created_at, const std::string& updated_at,
                 const std::optional<std::string>& merged_at, bool pull_request = true) {
  Json item = {{"number", number}, {"created_at", created_at}, {"updated_at", updated_at}};
  // An issue gets no "pull_request" key at all, and its `merged_at` argument is ignored. An
  // unmerged pull request still has the key, with an explicit null in "merged_at", so the two
  // cases stay distinct.
  if (pull_request) item["pull_request"] = {{"url", "https://api.github.com/repos/acme/api/pulls/" + std::to_string(number)},
                                            {"merged_at", merged_at ? Json(*merged_at) : Json(nullptr)}};
  return item;
}

// Fixture in which each test scripts repositories through `repository` and search results through
// `searches`, then calls the helper with `rest`. Commit lists are registered per path, while all
// issue and pull-request searches share one path and are told apart by their query text.
class ActivityCountsTest : public ::testing::Test {
 protected:
  ActivityCountsTest() {
    // The period of a contributor search for 2024-01-01 to 2024-01-31: midnight of both days.
    server.on("GET", "/search/issues", [this](const RecordedRequest& request) { return search(request); });
  }

  // Scripts repository `full_name` with `commits` matching commits (or an error answer).
  void repository(const std::string& full_name, int commits) {
    // The repository's own path is scripted along with its commits, because the commit count looks
    // the repository up first. In the failure test, a dropped answer here means that the commits
    // path is never requested.
    server.on("GET", "/repos/" + full_name, FakeResponse::json(repo(full_name).raw()));
    server.on("GET", "/repos/" + full_name + "/commits", paged_list(server.base_url(), numbered(commits, "c-", "sha")));
  }
  // Same two paths, but the commits path gives one fixed answer. The repository lookup still
  // succeeds, so the failure belongs to the commit listing alone.
  void repository(const std::string& full_name, FakeResponse commits_answer) {
    server.on("GET", "/repos/" + full_name, FakeResponse::json(repo(full_name).raw()));
    server.on("GET", "/repos/" + full_name + "/commits", std::move(commits_answer));
  }

  // Search answers by query: `pages` of items (a "next" link on all but the last) with the total
  // GitHub reports, or an error answer.
  struct SearchAnswer {
    std::vector<Json> pages;
    // Set independently of `pages`, so a test can report a total that differs from the number of
    // items delivered, or a total with no items at all.
    long long total = 0;
    // When set, this answer replaces the pages and the total for every request with that query.
    std::optional<FakeResponse> error;
  };
  FakeResponse search(const RecordedRequest& request) {
    // The match is on the exact query text. A query that differs by one character finds nothing
    // and gets a successful empty result, so a wrong query shows up as a zero count and not as a
    // failed request.
    const auto found = searches.find(request.query.at("q"));
    if (found == searches.end()) return FakeResponse::json({{"total_count", 0}, {"incomplete_results", false}, {"items", Json::array()}});
    if (found->second.error) return *found->second.error;
    // Pages count from 1, and a request without a page parameter means the first. A page past the
    // end, or any page when `pages` is empty, yields an empty item list.
    const std::size_t page = request.query.count("page") ? std::stoul(request.query.at("page")) : 1;
    const auto& pages = found->second.pages;
    Json items = page <= pages.size() ? pages[page - 1] : Json::array();
    auto response = FakeResponse::json({{"total_count", found->second.total}, {"incomplete_results", false}, {"items", items}});
    // Only a page with a successor gets the "next" link, which is what ends the paging. With two
    // pages, page 1 links to page 2 and page 2 has no link.
    if (page < pages.size()) {
      response.with_header("Link", link_header(server.url(request.path), request.query_params,
                                               {{"next", static_cast<long long>(page) + 1}}));
    }
    return response;
  }

  // Lists the search queries in the order they were received. Each fetched page is a request of
  // its own, so a search over two pages appears twice.
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& call : server.requests_to("/search/issues")) out.push_back(call.query.at("q"));
    return out;
  }

  FakeGithub github;
  // A shorthand for the server held by `github`. Members are initialised in declaration order, so
  // `github` must stay above this reference.
  vaxo_test::FakeServer& server = github.server;
  std::map<std::string, SearchAnswer> searches;
  client::GithubRestClient rest{"gh-token"};
  // Both bounds are written without a zone. The commit request is expected to carry them as UTC,
  // with a trailing "Z".
  const DateTime since = at("2024-01-01T00:00:00");
  const DateTime until = at("2024-01-31T00:00:00");
};

TEST(ActivityContextTest, CountsOnlyPositiveChangesAndHandsOutCopies) {
  helper::ActivityContext context("octocat", at("2024-01-01T00:00:00"), at("2024-01-31T00:00:00"));
  helper::ActivityContext other("hubot", std::nullopt, std::nullopt);
  EXPECT_EQ(context.get_counts().dump(), counts(0, 0, 0, 0).dump());  // the order of the keys too

  // A change of zero or less must leave the tally alone and must not mark the repository as active
  // either.
  context.update_counts("Commit", 0, "acme/api");
  context.update_counts("Issue", -2, "acme/api");
  EXPECT_EQ(context.get_counts(), counts(0, 0, 0, 0));
  EXPECT_TRUE(context.active_repos.empty());

  Json before = context.get_counts();
  // Two changes of 3 add up to 6, while the repository is held in a set and so appears once.
  context.update_counts("Issue", 3, "acme/api");
  context.update_counts("Issue", 3, "acme/api");
  EXPECT_EQ(context.get_counts(), counts(0, 0, 0, 6));
  EXPECT_EQ(context.active_repos, (std::set<std::string>{"acme/api"}));
  EXPECT_EQ(before, counts(0, 0, 0, 0));  // an earlier copy keeps its values
  before["Issue"] = 99;
  EXPECT_EQ(context.get_counts()["Issue"], 6);

  // An unknown kind has to be rejected before anything is changed: after the throw neither the
  // tally nor the set of active repositories may show a trace of the call.
  EXPECT_THROW(context.update_counts("Review", 1, "acme/web"), std::out_of_range);
  EXPECT_EQ(context.get_counts(), counts(0, 0, 0, 6));
  EXPECT_EQ(context.active_repos.count("acme/web"), 0u);
  EXPECT_EQ(other.get_counts(), counts(0, 0, 0, 0));  // two tallies share nothing
}

TEST_F(ActivityCountsTest, CountsCommitsPullRequestsAndIssuesOfThePeriod) {
  repository("acme/api", 7);
  repository("acme/web", FakeResponse::json({{"message", "Git Repository is empty."}}, 409));
  // Items are sorted by last update, newest first, which is what lets the walk stop early. Item 1
  // adds one merged, item 2 one created, item 3 nothing, and item 4 ends the walk. If the walk
  // went on, item 5 would add one to both.
  searches["repo:acme/api author:octocat is:pr sort:updated-desc"].pages = {Json::array({
      // created before the period, merged within it
      search_item(1, "2023-12-20T10:00:00Z", "2024-01-20T10:00:00Z", "2024-01-20T10:00:00Z"),
      // created exactly at the start bound, not merged
      search_item(2, "2024-01-01T00:00:00Z", "2024-01-18T10:00:00Z", std::nullopt),
      // created on the last day after midnight: past the end bound
      search_item(3, "2024-01-31T09:00:00Z", "2024-01-17T10:00:00Z", std::nullopt),
      // last updated before the period: the walk ends here
      search_item(4, "2023-12-01T00:00:00Z", "2023-12-31T23:59:59Z", std::nullopt),
      // would count, but lies after the stop
      search_item(5, "2024-01-05T00:00:00Z", "2023-12-01T00:00:00Z", "2024-01-06T00:00:00Z"),
  })};
  // Two pages hold three items while the reported total is 5, so the expected count of 3 shows
  // that items are counted and the total is only logged. Item 11, created at 22:00 on the last
  // day, counts because the query bounds are whole days, unlike the pull-request walk, which stops
  // at midnight.
  searches["repo:acme/api author:octocat is:issue created:>=2024-01-01 created:<=2024-01-31"] = {
      {Json::array({search_item(10, "2024-01-02T00:00:00Z", "2024-01-02T00:00:00Z", {}, false),
                    search_item(11, "2024-01-31T22:00:00Z", "2024-01-31T22:00:00Z", {}, false)}),
       Json::array({search_item(12, "2024-01-03T00:00:00Z", "2024-01-03T00:00:00Z", {}, false)})},
      5};
  searches["repo:acme/web author:octocat is:pr sort:updated-desc"].pages = {
      Json::array({search_item(20, "2024-01-09T00:00:00Z", "2024-01-10T00:00:00Z", "2024-01-10T00:00:00Z")})};
  searches["repo:acme/web author:octocat is:issue created:>=2024-01-01 created:<=2024-01-31"] = {
      {Json::array({search_item(21, "2024-01-09T00:00:00Z", "2024-01-10T00:00:00Z", {}, false)})}, 1};

  vaxo_test::LogCapture log("", "%l %v");
  const Json result = helper::get_user_activity_counts(rest, "octocat", since, until,
                                                       std::vector{repo("acme/api"), repo("acme/web")});
  // Commits are 7 + 0, since the empty repository adds none. Pull requests created and merged are
  // each 1 + 1, and issues are 3 + 1.
  EXPECT_EQ(result.dump(), counts(7, 2, 2, 4).dump()) << log.text();

  const auto commit_calls = server.requests_to("/repos/acme/api/commits");
  ASSERT_EQ(commit_calls.size(), 1u);  // the total, not the commits
  EXPECT_EQ(commit_calls[0].query.at("author"), "octocat");
  EXPECT_EQ(commit_calls[0].query.at("since"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(commit_calls[0].query.at("until"), "2024-01-31T00:00:00Z");
  // The issue query of acme/api appears twice, once per page, whereas its log line below is
  // expected only once. The empty acme/web is still searched, so a skipped commit step doesn't
  // skip the others.
  EXPECT_EQ(queries(), (std::vector<std::string>{
                           "repo:acme/api author:octocat is:pr sort:updated-desc",
                           "repo:acme/api author:octocat is:issue created:>=2024-01-01 created:<=2024-01-31",
                           "repo:acme/api author:octocat is:issue created:>=2024-01-01 created:<=2024-01-31",
                           "repo:acme/web author:octocat is:pr sort:updated-desc",
                           "repo:acme/web author:octocat is:issue created:>=2024-01-01 created:<=2024-01-31",
                       }));
  for (const char* line : {
           "info Checking 2 repositories for user activity",
           "info Found 7 commits in acme/api using totalCount",
           "info PR metrics query: repo:acme/api author:octocat is:pr sort:updated-desc",
           "info Found 1 PRs created and 1 PRs merged in acme/api for octocat",
           "info Issue search query for acme/api: repo:acme/api author:octocat is:issue created:>=2024-01-01 "
           "created:<=2024-01-31",
           "info Found 3 filtered issues created in acme/api (total: 5)",
           "info Repository acme/web is empty, skipping commits",
           "info Found 1 PRs created and 1 PRs merged in acme/web for octocat",
       }) {
    EXPECT_EQ(log.count(line), 1u) << line << "\n" << log.text();
  }
}

// A repository named again counts again, without asking GitHub again.
TEST_F(ActivityCountsTest, RepositoryNamedAgainCountsAgainFromItsFirstCount) {
  repository("acme/api", 7);
  repository("acme/web", 1);
  searches["repo:acme/api author:octocat is:pr sort:updated-desc"].pages = {
      Json::array({search_item(1, "2024-01-05T00:00:00Z", "2024-01-20T10:00:00Z", "2024-01-20T10:00:00Z")})};
  const Json result = helper::get_user_activity_counts(
      rest, "octocat", since, until, std::vector{repo("acme/api"), repo("acme/web"), repo("acme/api"), repo("acme/api")});
  // acme/api is listed three times and acme/web once: commits are 3 × 7 + 1 = 22, and the single
  // merged pull request counts 3 times as created and 3 times as merged.
  EXPECT_EQ(result, counts(22, 3, 3, 0));
  EXPECT_EQ(server.requests_to("/repos/acme/api/commits").size(), 1u);
  EXPECT_EQ(queries().size(), 4u);  // a pull-request and an issue search of each repository
}

TEST_F(ActivityCountsTest, CommitErrorAnswersCountZeroWithTheirLogLines) {
  struct Case {
    FakeResponse answer;
    std::string line;
  };
  // The status alone doesn't decide the outcome for 409: the message about an empty repository
  // gives an info line, any other 409 message a warning. The expected lines may stop before the
  // error details.
  const Case cases[] = {
      {FakeResponse::json({{"message", "Git Repository is empty."}}, 409),
       "info Repository acme/api is empty, skipping commits"},
      {FakeResponse::json({{"message", "Conflict"}}, 409), "warning Error getting commits from acme/api: "},
      {FakeResponse::json({{"message", "Not Found"}}, 404), "info Repository acme/api not found, skipping commits"},
      {FakeResponse::json({{"message", "Resource not accessible"}}, 403),
       "warning Error getting commits from acme/api: GitHub answered 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Every case scripts the same two paths again, so the loop depends on the newest answer taking
    // the place of the previous one.
    repository("acme/api", c.answer);
    helper::ActivityContext context("octocat", since, until);
    vaxo_test::LogCapture log("", "%l %v");
    EXPECT_EQ(helper::_get_commit_count(rest, "acme/api", context), 0);
    EXPECT_EQ(log.count(c.line), 1u) << log.text();
    // The client's token must not reach the log, even when an error is written out.
    EXPECT_EQ(log.text().find("gh-token"), std::string::npos);
    EXPECT_EQ(context.get_counts(), counts(0, 0, 0, 0));
    EXPECT_TRUE(context.active_repos.empty());
  }
}

TEST_F(ActivityCountsTest, FailuresStayWithTheirRepositoryAndStep) {
  // acme/down: the commit step fails outside GitHub's answers, so its other steps are skipped.
  server.on("GET", "/repos/acme/down", FakeResponse::dropped());
  // acme/api: its pull-request search fails after the commits were counted; the issue search too.
  repository("acme/api", 2);
  searches["repo:acme/api author:octocat is:pr sort:updated-desc"].error =
      FakeResponse::json({{"message", "Validation Failed"}}, 422);
  searches["repo:acme/api author:octocat is:issue created:>=2024-01-01 created:<=2024-01-31"].error =
      FakeResponse::json({{"message", "Server Error"}}, 500);
  // acme/web: the walk meets a zone-less time stamp after one counted pull request.
  repository("acme/web", 0);
  // Item 1 is counted as created. Item 2 has a creation time without the "Z", which fails the
  // walk, so item 3 is never reached although it lies within the period.
  searches["repo:acme/web author:octocat is:pr sort:updated-desc"].pages = {Json::array({
      search_item(1, "2024-01-03T00:00:00Z", "2024-01-04T00:00:00Z", std::nullopt),
      search_item(2, "2024-01-02T00:00:00", "2024-01-03T00:00:00Z", std::nullopt),
      search_item(3, "2024-01-02T00:00:00Z", "2024-01-02T00:00:00Z", std::nullopt),
  })};
  searches["repo:acme/web author:octocat is:issue created:>=2024-01-01 created:<=2024-01-31"] = {
      {Json::array({search_item(9, "2024-01-05T00:00:00Z", "2024-01-05T00:00:00Z", {}, false)})}, 1};

  vaxo_test::LogCapture log("", "%l %v");
  const Json result = helper::get_user_activity_counts(rest, "octocat", since, until,
                                                       std::vector{repo("acme/down"), repo("acme/api"), repo("acme/web")});
  // acme/down adds nothing, acme/api keeps its 2 commits despite both searches failing, and
  // acme/web adds the 1 pull request counted before the walk failed plus 1 issue, as its issue
  // search still runs.
  EXPECT_EQ(result, counts(2, 1, 0, 1)) << log.text();

  EXPECT_EQ(log.count("error Error processing repository acme/down: "), 1u) << log.text();
  EXPECT_TRUE(server.requests_to("/repos/acme/down/commits").empty());
  for (const auto& query : queries()) EXPECT_EQ(query.find("repo:acme/down"), std::string::npos) << query;
  // A failing pull-request search is reported, not counted as a silent zero.
  EXPECT_EQ(log.count("error Error getting PR metrics for octocat in acme/api: GitHub answered 422"), 1u) << log.text();
  // The summary line belongs to a completed walk, so it must be missing here; otherwise the
  // failure would look like a repository without pull requests.
  EXPECT_EQ(log.count("PRs merged in acme/api"), 0u);
  EXPECT_EQ(log.count("warning Error counting issues in acme/api: GitHub answered 500"), 1u) << log.text();
  // The walk's failure keeps what was counted before it.
  EXPECT_EQ(log.count("error Error getting PR metrics for octocat in acme/web: "), 1u) << log.text();
  EXPECT_EQ(log.text().find("gh-token"), std::string::npos);
}

TEST_F(ActivityCountsTest, NoListMeansTheDefaultOrganisationAndAnEmptyListNoRequest) {
  {
    vaxo_test::LogCapture log("", "%l %v");
    // An empty list is passed explicitly here. It differs from leaving the argument out, which
    // makes the helper look up the default owner's repositories, as the second half of the test
    // does.
    EXPECT_EQ(helper::get_user_activity_counts(rest, "octocat", since, until, std::vector<client::GithubRepository>{}),
              counts(0, 0, 0, 0));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log.count("info Checking 0 repositories for user activity"), 1u);
  }

  auto settings = *vaxo_server_plugins::github::github_settings();
  // Only the owner is changed on a copy of the current settings, so the rest stays as the fixture
  // set it up.
  settings.default_owner = "acme";
  vaxo_server_plugins::github::set_github_settings(settings);
  server.on("GET", "/orgs/acme", FakeResponse::json({{"login", "acme"}}));
  server.on("GET", "/orgs/acme/repos", paged_list(server.base_url(), Json::array({repo("acme/a").raw(), repo("acme/b").raw()})));
  repository("acme/a", 1);
  repository("acme/b", 2);
  vaxo_test::LogCapture log("", "%l %v");
  EXPECT_EQ(helper::get_user_activity_counts(rest, "octocat", since, until), counts(3, 0, 0, 0));
  EXPECT_EQ(log.count("info Checking 2 repositories for user activity"), 1u) << log.text();
}

TEST_F(ActivityCountsTest, ActiveRepositoriesByCommitsElsePullRequests) {
  repository("acme/a", 2);
  repository("acme/b", 0);
  repository("acme/c", 0);
  repository("acme/d", FakeResponse::json({{"message", "Server Error"}}, 500));
  // Only the total is set and no items are given, so acme/b can count as active only through the
  // reported total of the search.
  searches["repo:acme/b author:octocat is:pr created:2024-01-01..2024-01-31"].total = 1;

  vaxo_test::LogCapture log("", "%l %v");
  const auto active = helper::_get_active_repositories(
      rest, {repo("acme/a"), repo("acme/b"), repo("acme/c"), repo("acme/d"), repo("acme/a")}, "octocat", since, until);
  // acme/a qualifies by its commits and acme/b by its pull request. acme/c has neither, and acme/d
  // is left out because its check failed.
  EXPECT_EQ(active, (std::vector<std::string>{"acme/a", "acme/b"}));
  EXPECT_EQ(server.requests_to("/repos/acme/a/commits").size(), 1u);  // named twice, checked once
  // The pull-request search is a fallback for repositories with zero commits. acme/a doesn't need
  // it, and the failed commit check of acme/d ends the work on that repository before any search.
  EXPECT_EQ(queries(), (std::vector<std::string>{"repo:acme/b author:octocat is:pr created:2024-01-01..2024-01-31",
                                                 "repo:acme/c author:octocat is:pr created:2024-01-01..2024-01-31"}));
  EXPECT_EQ(log.count("warning Error checking activity in acme/d: GitHub answered 500"), 1u) << log.text();
  EXPECT_EQ(log.count("info Active repositories for octocat: ['acme/a', 'acme/b']"), 1u) << log.text();

  vaxo_test::LogCapture empty_log("", "%l %v");
  // With no repositories the result is empty, but the summary line is still logged, with an empty
  // list.
  EXPECT_TRUE(helper::_get_active_repositories(rest, {}, "octocat", since, until).empty());
  EXPECT_EQ(empty_log.count("info Active repositories for octocat: []"), 1u);
}

}  // namespace
