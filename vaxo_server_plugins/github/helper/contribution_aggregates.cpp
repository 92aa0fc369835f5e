// The four contribution aggregates: one row per per-repository entry, totals over all rows.
#include <string_view>

#include "vaxo_server_plugins/github/helper/contribution_stats.h"

namespace vaxo_server_plugins::github::helper {

namespace {

// A count that is added up ("total_count", a review's "comments"): an integer; a whole
// floating number is taken through the record validation; any other type is a type error.
std::int64_t count_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return vaxo_model::parse<std::int64_t>(value);
  return value.get<std::int64_t>();  // throws Json::type_error
}

// An item's "number": whatever the record validation reads as an integer.
std::int64_t number_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return vaxo_model::parse<std::int64_t>(value);
}

// True when `value` is the text `literal`; null and other types match nothing.
bool is_state(const Json& value, std::string_view literal) {
  const auto* text = value.get_ptr<const std::string*>();
  return text && *text == literal;
}

// The items of an entry; none when "additional_data" is absent or null.
const Json* items_of(const Json& entry) {
  auto it = entry.find("additional_data");
  if (it == entry.end() || it->is_null()) return nullptr;
  return &*it;
}

// The common pass: for each entry, `fill(row, entry)` fills the row's own counters (from the
// items) after repository and count are set; `total_contributions`, `total_repositories` and the
// row list are kept here. The kind's further totals are added by `add_totals(aggregate, row)`.
template <class Aggregate, class Fill, class AddTotals>
Aggregate calculate(const Json& user_contributions, Fill fill, AddTotals add_totals) {
  Aggregate aggregate;
  if (!user_contributions.is_null()) aggregate.breakdown.reserve(user_contributions.size());
  for (const Json& entry : user_contributions) {
    auto& row = aggregate.breakdown.emplace_back();
    const std::int64_t total_count = count_of(entry.at("total_count"));
    aggregate.total_contributions += total_count;
    row.repository = entry.at("repository").template get<std::string>();
    row.count = total_count;
    if (const Json* items = items_of(entry)) fill(row, *items);
    add_totals(aggregate, row);
  }
  aggregate.total_repositories = static_cast<std::int64_t>(aggregate.breakdown.size());
  return aggregate;
}

}  // namespace

UserCommitContributionAggregate _calculate_commit_aggregate(const Json& user_contributions) {
  return calculate<UserCommitContributionAggregate>(
      user_contributions, [](UserCommitContribution&, const Json&) {},
      [](UserCommitContributionAggregate&, const UserCommitContribution&) {});
}

UserIssueContributionAggregate _calculate_issue_aggregate(const Json& user_contributions) {
  return calculate<UserIssueContributionAggregate>(
      user_contributions,
      [](UserIssueContribution& row, const Json& items) {
        row.issue_numbers.reserve(items.size());
        for (const Json& item : items) {
          const Json& state = item.at("state");
          if (is_state(state, "CLOSED")) {
            ++row.count_closed;
            const Json& reason = item.at("state_reason");
            if (is_state(reason, "COMPLETED")) ++row.count_completed;
            else if (is_state(reason, "NOT_PLANNED")) ++row.count_not_planned;
            else if (is_state(reason, "DUPLICATE")) ++row.count_duplicated;
          } else if (is_state(state, "OPEN")) {
            ++row.count_open;
          }
          row.issue_numbers.push_back(number_of(item.at("number")));
        }
      },
      [](UserIssueContributionAggregate& total, const UserIssueContribution& row) {
        total.total_open_issues += row.count_open;
        total.total_closed_issues += row.count_closed;
        total.total_duplicated_issues += row.count_duplicated;
        total.total_completed_issues += row.count_completed;
        total.total_not_planned_issues += row.count_not_planned;
      });
}

UserPullRequestContributionAggregate _calculate_pull_request_aggregate(const Json& user_contributions) {
  return calculate<UserPullRequestContributionAggregate>(
      user_contributions,
      [](UserPullRequestContribution& row, const Json& items) {
        row.pull_request_numbers.reserve(items.size());
        for (const Json& item : items) {
          const Json& state = item.at("state");
          if (is_state(state, "CLOSED")) ++row.count_closed;
          else if (is_state(state, "OPEN")) ++row.count_open;
          else if (is_state(state, "MERGED")) ++row.count_merged;
          row.pull_request_numbers.push_back(number_of(item.at("number")));
        }
      },
      [](UserPullRequestContributionAggregate& total, const UserPullRequestContribution& row) {
        total.total_open_pull_requests += row.count_open;
        total.total_closed_pull_requests += row.count_closed;
        total.total_merged_pull_requests += row.count_merged;
      });
}

UserPullRequestReviewContributionAggregate _calculate_pull_request_review_aggregate(const Json& user_contributions) {
  return calculate<UserPullRequestReviewContributionAggregate>(
      user_contributions,
      [](UserPullRequestReviewContribution& row, const Json& items) {
        row.pull_request_numbers.reserve(items.size());
        for (const Json& item : items) {
          const Json& state = item.at("state");
          if (is_state(state, "DISMISSED")) ++row.dismissed_reviews;
          else if (is_state(state, "PENDING")) ++row.pending_reviews;
          else if (is_state(state, "APPROVED")) ++row.approvals;
          else if (is_state(state, "CHANGES_REQUESTED")) ++row.rejections;
          row.comments += count_of(item.at("comments"));
          row.pull_request_numbers.push_back(number_of(item.at("number")));
        }
      },
      [](UserPullRequestReviewContributionAggregate& total, const UserPullRequestReviewContribution& row) {
        total.total_comments += row.comments;
        total.total_approvals += row.approvals;
        total.total_rejections += row.rejections;
        total.total_dismissed_reviews += row.dismissed_reviews;
        total.total_pending_reviews += row.pending_reviews;
      });
}

}  // namespace vaxo_server_plugins::github::helper
