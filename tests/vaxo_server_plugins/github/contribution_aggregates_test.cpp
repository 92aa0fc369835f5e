// Contribution statistics records and the four aggregate calculators: state tables per kind,
// the row and total rules shared by all kinds, failures on malformed entries and the JSON form
// that the route layer relies on.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/github/helper/contribution_stats.h"

namespace {

using vaxo_core::Json;
namespace gh = vaxo_server_plugins::github::helper;

// Returns the keys of the top level in iteration order, so a test can check field order without
// spelling out the values. Nested objects are not entered.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Builds one repository entry. The total is passed separately from the items so that a test can
// make the two disagree, and `items` may be null to stand for an entry without details.
Json entry(const std::string& repository, std::int64_t total_count, Json items) {
  return {{"repository", repository}, {"total_count", total_count}, {"additional_data", std::move(items)}};
}

// Each issue item alone in one entry: which counters it moves.
TEST(GithubContributionAggregatesTest, IssueStatesAndReasons) {
  struct Case {
    Json state;
    Json reason;
    std::array<std::int64_t, 5> counts;  // open, closed, duplicated, completed, not planned
  };
  // Matching is exact and case-sensitive. A closed issue moves the closed counter and, if its
  // reason is known, one more: CLOSED with COMPLETED gives {0, 1, 0, 1, 0}. An unknown or null
  // reason still counts as closed, while an unknown or null state moves nothing and does not fail.
  const std::vector<Case> cases = {
      {"OPEN", nullptr, {1, 0, 0, 0, 0}},
      {"CLOSED", "COMPLETED", {0, 1, 0, 1, 0}},
      {"CLOSED", "NOT_PLANNED", {0, 1, 0, 0, 1}},
      {"CLOSED", "DUPLICATE", {0, 1, 1, 0, 0}},
      {"CLOSED", nullptr, {0, 1, 0, 0, 0}},
      {"CLOSED", "REOPENED", {0, 1, 0, 0, 0}},
      {"CLOSED", "completed", {0, 1, 0, 0, 0}},
      {"closed", "COMPLETED", {0, 0, 0, 0, 0}},
      {"open", nullptr, {0, 0, 0, 0, 0}},
      {"MERGED", nullptr, {0, 0, 0, 0, 0}},
      {nullptr, nullptr, {0, 0, 0, 0, 0}},
  };
  Json all_items = Json::array();
  std::array<std::int64_t, 5> sums{};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.state.dump() + " " + c.reason.dump());
    Json item = {{"number", 7}, {"title", "t"}, {"state", c.state}, {"state_reason", c.reason}};
    auto aggregate = gh::_calculate_issue_aggregate(Json::array({entry("acme/api", 1, Json::array({item}))}));
    const auto& row = aggregate.breakdown.at(0);
    // The outer parentheses are needed: the preprocessor splits macro arguments at commas, even
    // inside braces and template brackets, so the bare expression would reach EXPECT_EQ as too
    // many arguments.
    EXPECT_EQ((std::array<std::int64_t, 5>{row.count_open, row.count_closed, row.count_duplicated,
                                           row.count_completed, row.count_not_planned}),
              c.counts);
    // With a single entry the totals must equal the row, so the same expected array serves for
    // both.
    EXPECT_EQ((std::array<std::int64_t, 5>{aggregate.total_open_issues, aggregate.total_closed_issues,
                                           aggregate.total_duplicated_issues, aggregate.total_completed_issues,
                                           aggregate.total_not_planned_issues}),
              c.counts);
    EXPECT_EQ(row.issue_numbers, std::vector<std::int64_t>{7});  // listed whatever its state
    // The number becomes the index of the case, which lets the combined check below prove the
    // order of the list and not just its length.
    item["number"] = static_cast<std::int64_t>(i);
    all_items.push_back(item);
    // Adds up the expected counters over the cases: 1 open, 6 closed, and 1 each for duplicated,
    // completed and not planned.
    for (std::size_t k = 0; k < 5; ++k) sums[k] += c.counts[k];
  }

  // All of them in one entry: the row adds them up and lists every number in item order.
  auto aggregate = gh::_calculate_issue_aggregate(Json::array({entry("acme/api", 40, all_items)}));
  const auto& row = aggregate.breakdown.at(0);
  // The entry says 40 but holds 11 items. The count follows the entry, because GitHub may report
  // more contributions than it lists.
  EXPECT_EQ(row.count, 40);
  EXPECT_EQ((std::array<std::int64_t, 5>{row.count_open, row.count_closed, row.count_duplicated,
                                         row.count_completed, row.count_not_planned}),
            sums);
  // Closed is not the sum of the reasons: 6 closed issues stand against 3 with a known reason, the
  // other 3 having null, "REOPENED" or "completed".
  EXPECT_GT(row.count_closed, row.count_duplicated + row.count_completed + row.count_not_planned);
  EXPECT_EQ(row.issue_numbers.size(), cases.size());
  EXPECT_EQ(row.issue_numbers.front(), 0);
  EXPECT_EQ(row.issue_numbers.back(), static_cast<std::int64_t>(cases.size() - 1));
}

TEST(GithubContributionAggregatesTest, PullRequestStates) {
  struct Case {
    Json state;
    std::array<std::int64_t, 3> counts;  // merged, closed, open
  };
  const std::vector<Case> cases = {
      {"MERGED", {1, 0, 0}}, {"CLOSED", {0, 1, 0}}, {"OPEN", {0, 0, 1}},
      {"merged", {0, 0, 0}}, {"DRAFT", {0, 0, 0}},  {nullptr, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.dump());
    // The same item is given twice, so a counter that is set instead of raised would show 1 where
    // 2 is expected.
    Json items = Json::array({{{"number", 3}, {"state", c.state}}, {{"number", 3}, {"state", c.state}}});
    auto aggregate = gh::_calculate_pull_request_aggregate(Json::array({entry("acme/api", 2, items)}));
    const auto& row = aggregate.breakdown.at(0);
    // The order is merged, closed, open, as in the case table; the arrays compared below must list
    // the counters in that same order.
    std::array<std::int64_t, 3> doubled{2 * c.counts[0], 2 * c.counts[1], 2 * c.counts[2]};
    EXPECT_EQ((std::array<std::int64_t, 3>{row.count_merged, row.count_closed, row.count_open}), doubled);
    EXPECT_EQ((std::array<std::int64_t, 3>{aggregate.total_merged_pull_requests, aggregate.total_closed_pull_requests,
                                           aggregate.total_open_pull_requests}),
              doubled);
    EXPECT_EQ(row.pull_request_numbers, (std::vector<std::int64_t>{3, 3}));  // not de-duplicated
  }
}

TEST(GithubContributionAggregatesTest, ReviewStatesAndComments) {
  struct Case {
    Json state;
    std::array<std::int64_t, 4> counts;  // approvals, rejections, dismissed, pending
  };
  // COMMENTED is a real review state, but it has no counter of its own and is treated like an
  // unknown one.
  const std::vector<Case> cases = {
      {"APPROVED", {1, 0, 0, 0}}, {"CHANGES_REQUESTED", {0, 1, 0, 0}}, {"DISMISSED", {0, 0, 1, 0}},
      {"PENDING", {0, 0, 0, 1}},  {"COMMENTED", {0, 0, 0, 0}},         {"approved", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.dump());
    // Four comments on one review: the comment counter adds the value of the field, not the number
    // of reviews.
    Json items = Json::array({{{"number", 9}, {"state", c.state}, {"comments", 4}}});
    auto aggregate = gh::_calculate_pull_request_review_aggregate(Json::array({entry("acme/api", 1, items)}));
    const auto& row = aggregate.breakdown.at(0);
    EXPECT_EQ((std::array<std::int64_t, 4>{row.approvals, row.rejections, row.dismissed_reviews, row.pending_reviews}),
              c.counts);
    EXPECT_EQ((std::array<std::int64_t, 4>{aggregate.total_approvals, aggregate.total_rejections,
                                           aggregate.total_dismissed_reviews, aggregate.total_pending_reviews}),
              c.counts);
    EXPECT_EQ(row.comments, 4);  // comments count whatever the state
    EXPECT_EQ(aggregate.total_comments, 4);
    EXPECT_EQ(row.pull_request_numbers, std::vector<std::int64_t>{9});
  }
}

// Rows per entry in entry order, totals over rows, counts from GitHub's totals, not the items.
TEST(GithubContributionAggregatesTest, RowsAndTotalsOverEntries) {
  // One input feeds all four calculators, and each reads just the keys it needs. The second item
  // has no "state_reason", which is accepted because its state is not CLOSED.
  Json entries = Json::array({
      entry("acme/api", 5, Json::array({{{"number", 1}, {"state", "OPEN"}, {"comments", 2}, {"state_reason", nullptr}},
                                        {{"number", 2}, {"state", "APPROVED"}, {"comments", 3}}})),
      {{"repository", "acme/web"}, {"total_count", 3}},  // no "additional_data"
      entry("acme/api", 4, nullptr),                     // the same repository again
      entry("acme/cli", 0, Json::array()),
  });
  const std::vector<std::string> repositories = {"acme/api", "acme/web", "acme/api", "acme/cli"};
  // These are the total_count values in entry order. Their sum is 12, the expected total, although
  // just two items are listed.
  const std::vector<std::int64_t> counts = {5, 3, 4, 0};

  auto commits = gh::_calculate_commit_aggregate(entries);
  auto issues = gh::_calculate_issue_aggregate(entries);
  auto prs = gh::_calculate_pull_request_aggregate(entries);
  auto reviews = gh::_calculate_pull_request_review_aggregate(entries);
  // A generic lambda, as the four aggregates are different types that share these field names. A
  // failing ASSERT leaves the lambda, not the test, so the other kinds are still checked.
  auto check = [&](const auto& aggregate) {
    EXPECT_EQ(aggregate.total_contributions, 12);
    // Four and not three: rows are counted, and "acme/api" has two of them because entries of the
    // same repository are not merged.
    EXPECT_EQ(aggregate.total_repositories, 4);
    ASSERT_EQ(aggregate.breakdown.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(aggregate.breakdown[i].repository, repositories[i]);
      EXPECT_EQ(aggregate.breakdown[i].count, counts[i]);
    }
  };
  check(commits);
  check(issues);
  check(prs);
  check(reviews);

  EXPECT_EQ(issues.breakdown[0].count_open, 1);
  // Item 2 has the state APPROVED, which means nothing for issues, yet its number is listed.
  EXPECT_EQ(issues.breakdown[0].issue_numbers, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(issues.breakdown[1].issue_numbers.empty());
  EXPECT_EQ(prs.total_open_pull_requests, 1);
  // The sum of the comments of both items, 2 + 3, even though the first has a state that no review
  // counter knows.
  EXPECT_EQ(reviews.breakdown[0].comments, 5);
  EXPECT_EQ(reviews.total_comments, 5);
  EXPECT_EQ(reviews.total_approvals, 1);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(reviews.breakdown[i].comments, 0);

  // No entries: zeros and an empty breakdown for every kind.
  for (const Json& none : {Json::array(), Json()}) {
    // A null input is treated like an empty array. Comparing with a default-built record covers
    // the fields together, without naming them.
    EXPECT_EQ(gh::_calculate_commit_aggregate(none), gh::UserCommitContributionAggregate{});
    EXPECT_EQ(gh::_calculate_issue_aggregate(none), gh::UserIssueContributionAggregate{});
    EXPECT_EQ(gh::_calculate_pull_request_aggregate(none), gh::UserPullRequestContributionAggregate{});
    EXPECT_EQ(gh::_calculate_pull_request_review_aggregate(none), gh::UserPullRequestReviewContributionAggregate{});
  }
}

TEST(GithubContributionAggregatesTest, MalformedEntriesFail) {
  // Wraps one item in a complete entry, so that the item is the only part that can be at fault.
  auto issue = [](Json item) { return Json::array({entry("acme/api", 1, Json::array({std::move(item)}))}); };
  struct Case {
    const char* what;
    // The call is stored and not made while the table is built; otherwise the first exception
    // would escape before EXPECT_THROW could see it.
    std::function<void()> call;
  };
  // A missing key is an error, whereas a null value is not: CLOSED with a null reason was counted
  // above, but CLOSED without "state_reason" throws. This keeps a query that forgot to ask for a
  // field from passing as zeros.
  const std::vector<Case> missing = {
      {"no total_count", [] { gh::_calculate_commit_aggregate(Json::array({{{"repository", "a/b"}}})); }},
      {"no repository", [] { gh::_calculate_commit_aggregate(Json::array({{{"total_count", 1}}})); }},
      {"no state", [&] { gh::_calculate_issue_aggregate(issue({{"number", 1}})); }},
      {"no number", [&] { gh::_calculate_pull_request_aggregate(issue({{"state", "OPEN"}})); }},
      {"closed without reason", [&] { gh::_calculate_issue_aggregate(issue({{"number", 1}, {"state", "CLOSED"}})); }},
      {"review without comments",
       [&] { gh::_calculate_pull_request_review_aggregate(issue({{"number", 1}, {"state", "APPROVED"}})); }},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.call(), Json::out_of_range);
  }
  Json text_count = entry("a/b", 0, nullptr);
  // A count given as text is not converted, even when it looks like a number.
  text_count["total_count"] = "3";
  EXPECT_THROW(gh::_calculate_commit_aggregate(Json::array({text_count})), Json::type_error);
  // A wrong type in an item's number surfaces as the model's ValidationError, not as the Json
  // type_error raised for total_count, so a caller that handles bad input has to expect both.
  EXPECT_THROW(gh::_calculate_pull_request_aggregate(issue({{"number", "seven"}, {"state", "OPEN"}})),
               vaxo_model::ValidationError);
}

// The JSON form: field order (the pull-request row's counters stand merged, closed, open) and
// unrequested kinds written as null.
TEST(GithubContributionAggregatesTest, JsonFormKeepsDeclaredOrder) {
  // Only the commit part is filled in below; the other three stay unset to show how they are
  // written.
  gh::UserContributionStats stats;
  stats.commits_stats = gh::_calculate_commit_aggregate(Json::array({entry("acme/api", 2, Json::array())}));
  Json dumped = vaxo_model::dump(stats);
  // The unset kinds keep their keys, so a reader of the JSON finds the same four names whatever
  // was requested.
  EXPECT_EQ(keys_of(dumped), (std::vector<std::string>{"commits_stats", "prs_stats", "issues_stats", "pr_reviews_stats"}));
  EXPECT_EQ(dumped["commits_stats"],
            Json({{"total_contributions", 2},
                  {"total_repositories", 1},
                  {"breakdown", Json::array({{{"repository", "acme/api"}, {"count", 2}}})}}));
  EXPECT_TRUE(dumped["prs_stats"].is_null() && dumped["issues_stats"].is_null() && dumped["pr_reviews_stats"].is_null());

  // Default-built records are enough here, since the key order comes from the type and not from
  // the data. The shared fields come first and the counters of the kind follow.
  EXPECT_EQ(keys_of(vaxo_model::dump(gh::UserIssueContributionAggregate{})),
            (std::vector<std::string>{"total_contributions", "total_repositories", "breakdown", "total_open_issues",
                                      "total_closed_issues", "total_duplicated_issues", "total_completed_issues",
                                      "total_not_planned_issues"}));
  // The totals stand open, closed, merged, which is the reverse of the row's order checked next;
  // reordering either declaration changes the JSON.
  EXPECT_EQ(keys_of(vaxo_model::dump(gh::UserPullRequestContributionAggregate{})),
            (std::vector<std::string>{"total_contributions", "total_repositories", "breakdown",
                                      "total_open_pull_requests", "total_closed_pull_requests",
                                      "total_merged_pull_requests"}));
  EXPECT_EQ(keys_of(vaxo_model::dump(gh::UserPullRequestContribution{})),
            (std::vector<std::string>{"repository", "count", "count_merged", "count_closed", "count_open",
                                      "pull_request_numbers"}));

  // Read back: the same record; a missing required field fails.
  Json reviews = vaxo_model::dump(gh::_calculate_pull_request_review_aggregate(
      Json::array({entry("acme/api", 1, Json::array({{{"number", 4}, {"state", "PENDING"}, {"comments", 1}}}))})));
  // The record is compared through a second dump, so both directions must agree on names, order
  // and values.
  EXPECT_EQ(vaxo_model::dump(vaxo_model::parse<gh::UserPullRequestReviewContributionAggregate>(reviews)), reviews);
  // One counter is removed to show that parsing does not fill the gap with zero, although a
  // default-built record starts from zero.
  reviews.erase("total_pending_reviews");
  EXPECT_THROW(vaxo_model::parse<gh::UserPullRequestReviewContributionAggregate>(reviews), vaxo_model::ValidationError);
}

}  // namespace
