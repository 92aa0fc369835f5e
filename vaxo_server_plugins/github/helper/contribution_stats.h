#pragma once
// Contribution statistics of GitHub users: the per-repository rows of each kind (commits,
// issues, pull requests, pull-request reviews), the aggregate of each kind (totals over all of a
// user's repositories plus one row per repository), the per-user record holding one aggregate
// per requested kind, and the four calculators that build an aggregate from one kind's
// per-repository entries as gql/contributions.h answers them.
//
//   Json entries = contributions["issue"];   // [{"repository", "total_count", "additional_data"}]
//   UserIssueContributionAggregate issues = _calculate_issue_aggregate(entries);
//   vaxo_model::dump(issues);                // {"total_contributions", ..., "breakdown": [...], ...}
//
// The JSON keys "breakdown", "issue_numbers" and "pull_request_numbers" are what the route layer
// trims on request: keep these field names.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/record.h"

namespace vaxo_server_plugins::github::helper {

using vaxo_core::Json;

// ---- Per-repository rows: one kind of contribution of one user in one repository. ----------

struct UserCommitContribution : GithubRecord {
  std::string repository;
  std::int64_t count = 0;
  VAXO_RECORD_DECL(UserCommitContribution, vaxo_model::Record, "Model for user repository contribution.",
              VAXO_FIELD(repository, "Repository name"), VAXO_FIELD(count, "Number of contributions"));
  friend bool operator==(const UserCommitContribution&, const UserCommitContribution&) = default;
};

struct UserIssueContribution : GithubRecord {
  std::string repository;
  std::int64_t count = 0;
  std::int64_t count_open = 0;
  std::int64_t count_closed = 0;
  std::int64_t count_duplicated = 0;
  std::int64_t count_completed = 0;
  std::int64_t count_not_planned = 0;
  std::vector<std::int64_t> issue_numbers;
  VAXO_RECORD_DECL(UserIssueContribution, vaxo_model::Record, "Model for user issue contribution.",
              VAXO_FIELD(repository, "Repository name"), VAXO_FIELD(count, "Number of issues"),
              VAXO_FIELD(count_open, "Number of open issues"), VAXO_FIELD(count_closed, "Number of closed issues"),
              VAXO_FIELD(count_duplicated, "Number of duplicated issues"),
              VAXO_FIELD(count_completed, "Number of completed issues"),
              VAXO_FIELD(count_not_planned, "Number of not planned issues"),
              VAXO_FIELD(issue_numbers, "List of issue numbers"));
  friend bool operator==(const UserIssueContribution&, const UserIssueContribution&) = default;
};

// Its counters stand merged, closed, open (the aggregate's totals stand open, closed, merged).
struct UserPullRequestContribution : GithubRecord {
  std::string repository;
  std::int64_t count = 0;
  std::int64_t count_merged = 0;
  std::int64_t count_closed = 0;
  std::int64_t count_open = 0;
  std::vector<std::int64_t> pull_request_numbers;
  VAXO_RECORD_DECL(UserPullRequestContribution, vaxo_model::Record, "Model for user pull request contribution.",
              VAXO_FIELD(repository, "Repository name"), VAXO_FIELD(count, "Number of pull requests"),
              VAXO_FIELD(count_merged, "Number of merged pull requests"),
              VAXO_FIELD(count_closed, "Number of closed pull requests"),
              VAXO_FIELD(count_open, "Number of open pull requests"),
              VAXO_FIELD(pull_request_numbers, "List of pull request numbers"));
  friend bool operator==(const UserPullRequestContribution&, const UserPullRequestContribution&) = default;
};

struct UserPullRequestReviewContribution : GithubRecord {
  std::string repository;
  std::int64_t count = 0;
  std::int64_t comments = 0;
  std::int64_t approvals = 0;
  std::int64_t rejections = 0;
  std::int64_t dismissed_reviews = 0;
  std::int64_t pending_reviews = 0;
  std::vector<std::int64_t> pull_request_numbers;
  VAXO_RECORD_DECL(UserPullRequestReviewContribution, vaxo_model::Record,
              "Model for user pull request review contribution.", VAXO_FIELD(repository, "Repository name"),
              VAXO_FIELD(count, "Number of pull request reviews"), VAXO_FIELD(comments, "Number of comments"),
              VAXO_FIELD(approvals, "Number of approvals"), VAXO_FIELD(rejections, "Number of rejections"),
              VAXO_FIELD(dismissed_reviews, "Number of dismissed reviews"),
              VAXO_FIELD(pending_reviews, "Number of pending reviews"),
              VAXO_FIELD(pull_request_numbers, "List of pull request numbers"));
  friend bool operator==(const UserPullRequestReviewContribution&, const UserPullRequestReviewContribution&) =
      default;
};

// ---- Aggregates: totals over all of a user's repositories and one row per repository. -------

// The base of the four aggregates, over its row record `Row`. As built here, `breakdown` holds
// one row per repository, `total_repositories` is the number of rows and `total_contributions`
// the sum of the rows' `count`. `Row` is a record of the data-model facility.
template <class Row>
  requires std::is_base_of_v<vaxo_model::Record, Row>
struct UserContributionAggregate : GithubRecord {
  std::int64_t total_contributions = 0;
  std::int64_t total_repositories = 0;
  std::vector<Row> breakdown;
  VAXO_RECORD(UserContributionAggregate, vaxo_model::Record, "Model for user contribution.",
              VAXO_FIELD(total_contributions, "Total number of contributions"),
              VAXO_FIELD(total_repositories, "Total number of repositories"),
              VAXO_FIELD(breakdown, "Breakdown of contributions"));
  friend bool operator==(const UserContributionAggregate&, const UserContributionAggregate&) = default;
};

struct UserCommitContributionAggregate : UserContributionAggregate<UserCommitContribution> {
  VAXO_RECORD_DECL(UserCommitContributionAggregate, UserContributionAggregate<UserCommitContribution>,
              "Model for user commit contribution.");
  friend bool operator==(const UserCommitContributionAggregate&, const UserCommitContributionAggregate&) = default;
};

struct UserIssueContributionAggregate : UserContributionAggregate<UserIssueContribution> {
  std::int64_t total_open_issues = 0;
  std::int64_t total_closed_issues = 0;
  std::int64_t total_duplicated_issues = 0;
  std::int64_t total_completed_issues = 0;
  std::int64_t total_not_planned_issues = 0;
  VAXO_RECORD_DECL(UserIssueContributionAggregate, UserContributionAggregate<UserIssueContribution>,
              "Model for user issue contribution.", VAXO_FIELD(total_open_issues, "Total number of open issues"),
              VAXO_FIELD(total_closed_issues, "Total number of closed issues"),
              VAXO_FIELD(total_duplicated_issues, "Total number of duplicated issues"),
              VAXO_FIELD(total_completed_issues, "Total number of completed issues"),
              VAXO_FIELD(total_not_planned_issues, "Total number of not planned issues"));
  friend bool operator==(const UserIssueContributionAggregate&, const UserIssueContributionAggregate&) = default;
};

struct UserPullRequestContributionAggregate : UserContributionAggregate<UserPullRequestContribution> {
  std::int64_t total_open_pull_requests = 0;
  std::int64_t total_closed_pull_requests = 0;
  std::int64_t total_merged_pull_requests = 0;
  VAXO_RECORD_DECL(UserPullRequestContributionAggregate, UserContributionAggregate<UserPullRequestContribution>,
              "Model for user pull request contribution.",
              VAXO_FIELD(total_open_pull_requests, "Total number of open pull requests"),
              VAXO_FIELD(total_closed_pull_requests, "Total number of closed pull requests"),
              VAXO_FIELD(total_merged_pull_requests, "Total number of merged pull requests"));
  friend bool operator==(const UserPullRequestContributionAggregate&,
                         const UserPullRequestContributionAggregate&) = default;
};

struct UserPullRequestReviewContributionAggregate : UserContributionAggregate<UserPullRequestReviewContribution> {
  std::int64_t total_comments = 0;
  std::int64_t total_approvals = 0;
  std::int64_t total_rejections = 0;
  std::int64_t total_dismissed_reviews = 0;
  std::int64_t total_pending_reviews = 0;
  VAXO_RECORD_DECL(UserPullRequestReviewContributionAggregate,
              UserContributionAggregate<UserPullRequestReviewContribution>,
              "Model for user pull request review contribution.",
              VAXO_FIELD(total_comments, "Total number of comments"),
              VAXO_FIELD(total_approvals, "Total number of approvals"),
              VAXO_FIELD(total_rejections, "Total number of rejections"),
              VAXO_FIELD(total_dismissed_reviews, "Total number of dismissed reviews"),
              VAXO_FIELD(total_pending_reviews, "Total number of pending reviews"));
  friend bool operator==(const UserPullRequestReviewContributionAggregate&,
                         const UserPullRequestReviewContributionAggregate&) = default;
};

// ---- One user's statistics: an aggregate per requested kind, null for the others. -----------

struct UserContributionStats : GithubRecord {
  std::optional<UserCommitContributionAggregate> commits_stats;
  std::optional<UserPullRequestContributionAggregate> prs_stats;
  std::optional<UserIssueContributionAggregate> issues_stats;
  std::optional<UserPullRequestReviewContributionAggregate> pr_reviews_stats;
  VAXO_RECORD_DECL(UserContributionStats, vaxo_model::Record, "New Model for contribution statistics.",
              VAXO_FIELD(commits_stats, "Commit statistics. None if not requested."),
              VAXO_FIELD(prs_stats, "Pull request statistics. None if not requested."),
              VAXO_FIELD(issues_stats, "Issue statistics. None if not requested."),
              VAXO_FIELD(pr_reviews_stats, "Pull request review statistics. None if not requested."));
  friend bool operator==(const UserContributionStats&, const UserContributionStats&) = default;
};

// ---- Calculators. ---------------------------------------------------------------------------
// Each takes one kind's entry list: a JSON array of {"repository", "total_count",
// "additional_data"} objects ("additional_data" may be absent, null or empty). Each returns the
// kind's aggregate with one row per entry, in entry order (rows are neither sorted nor merged),
// `total_contributions` the sum of the entries' "total_count", `total_repositories` the number
// of rows and each further total the sum of the matching row counter. Items are classified by
// their "state" with exact, case-sensitive comparisons (anything else counts nowhere); every
// item's "number" is listed in the row, whatever its state. Pure: no cache, network or log.
// Throws Json::out_of_range for a missing "repository", "total_count", item "state" or
// "number" (or a closed issue's "state_reason", a review's "comments"), Json::type_error for a
// value of the wrong JSON type, vaxo_model::ValidationError for a number that is no integer.

// Commit entries: items are not read.
UserCommitContributionAggregate _calculate_commit_aggregate(const Json& user_contributions);

// Issue items: "CLOSED" counts as closed and then by "state_reason" as completed
// ("COMPLETED"), not planned ("NOT_PLANNED") or duplicated ("DUPLICATE"), or by none of them;
// else "OPEN" counts as open.
UserIssueContributionAggregate _calculate_issue_aggregate(const Json& user_contributions);

// Pull-request items: "CLOSED", else "OPEN", else "MERGED" (a merged one is never closed).
UserPullRequestContributionAggregate _calculate_pull_request_aggregate(const Json& user_contributions);

// Review items: "DISMISSED", else "PENDING", else "APPROVED" (approvals), else
// "CHANGES_REQUESTED" (rejections); every review adds its "comments" to the row's comments.
UserPullRequestReviewContributionAggregate _calculate_pull_request_review_aggregate(const Json& user_contributions);

}  // namespace vaxo_server_plugins::github::helper
