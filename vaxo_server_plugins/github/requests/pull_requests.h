#pragma once
// Request records of the pull-request routes: the search across repositories, one pull request,
// and one cursor page of a repository's pull requests (GraphQL).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/github/gql/pull_request.h"
#include "vaxo_server_plugins/github/helper/model/common.h"
#include "vaxo_server_plugins/github/requests/repositories.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_task.h"

namespace vaxo_server_plugins::github::requests {

using gql::GQLDirection;
using gql::GQLIssueOrderBy;
using gql::GQLPullRequestState;
using helper::model::Direction;
using tasks::PrOrderBy;
using tasks::PrState;
using tasks::PullRequestFields;

// "/search_pull_requests" (HTTP only). `since` and `until` are days ("%Y-%m-%d"); a `merged`
// filter needs a `since` day. `waiting` stays as sent whatever `callback_urls` holds.
struct SearchPullRequestsRequest : handler::BaseRequestModel {
  std::optional<StringList> repositories;
  std::optional<bool> merged;
  std::optional<bool> draft;
  std::optional<std::string> author;
  std::optional<StringList> labels;
  std::optional<PrState> state = PrState::ALL;
  std::optional<PrOrderBy> sort = PrOrderBy::CREATED;
  std::optional<Direction> direction = Direction::ASC;
  std::optional<std::vector<PullRequestFields>> fields;
  std::optional<bool> summarize = false;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<StringList> callback_urls;
  std::optional<bool> waiting;

  VAXO_RECORD_DECL(SearchPullRequestsRequest, handler::BaseRequestModel, "Search Pull Requests Request.",
              VAXO_FIELD(repositories, kSearchRepositoriesDescription),
              VAXO_FIELD(merged, "Filter pull requests that have been merged."),
              VAXO_FIELD(draft, "Filter pull requests that are in draft state."),
              VAXO_FIELD(author, "Filter pull requests created by a specific user."),
              VAXO_FIELD(labels, "Filter pull requests with specific labels."),
              VAXO_FIELD(state, "Filter pull requests by state.").default_value(PrState::ALL),
              VAXO_FIELD(sort, "Sorts the results of pull requests by the given field.")
                  .default_value(PrOrderBy::CREATED),
              VAXO_FIELD(direction, "The direction in which to order the results by.").default_value(Direction::ASC),
              VAXO_FIELD(fields, "The fields to return for each pull request."),
              VAXO_FIELD(summarize,
                         "If True, the response will be summarized. This will limit the response to the first 5 pull "
                         "requests.")
                  .default_value(false),
              VAXO_FIELD(since, "Only show results since this date. Format: YYYY-MM-DD"),
              VAXO_FIELD(until, "Only show results until this date. Format: YYYY-MM-DD"),
              VAXO_FIELD(callback_urls, kSearchCallbackUrlsDescription).validator(&validate_callback_urls_field), VAXO_FIELD(waiting, kWaitingDescription));

  // The day check of `since` and `until`, then: `merged` given (true or false) with `since`
  // null or empty throws vaxo_model::ValueError "Merged filter requires a 'since' date".
  void validate_after() const;
};

// "/get_pull".
struct GetPullRequestRequest : BasicRepositoryRequest {
  std::int64_t pull_number = 0;

  VAXO_RECORD_DECL(GetPullRequestRequest, BasicRepositoryRequest, "Request model for getting a single pull request.",
              VAXO_FIELD(pull_number, "The number of the pull request.").required());
};

// "/list_pull_requests". Its own paging fields: `from_last` has no default, `cursor` speaks of
// issues.
struct GQLListPullRequestsRequest : BasicRepositoryRequest {
  std::optional<GQLIssueOrderBy> order_by;
  std::optional<GQLDirection> direction;
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::vector<GQLPullRequestState>> states;
  std::optional<StringList> labels;
  std::optional<std::string> head;
  std::optional<std::string> base;
  std::optional<std::string> cursor;
  std::optional<bool> from_last;

  VAXO_RECORD_DECL(GQLListPullRequestsRequest, BasicRepositoryRequest, "Request model for listing pull requests.",
              VAXO_FIELD(order_by, "Sorts the results of issues by the given field."),
              VAXO_FIELD(direction, "The direction in which to order the results by."),
              VAXO_FIELD(per_page, per_page_description())
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(states, "The state of the pull requests to return. Can be one of OPEN, CLOSED, or MERGED."),
              VAXO_FIELD(labels, "The labels to filter by."), VAXO_FIELD(head, "The head ref name to filter by."),
              VAXO_FIELD(base, "The base ref name to filter by."),
              VAXO_FIELD(cursor, "Returns the next page of issues."),
              VAXO_FIELD(from_last, "Used to paginate in reverse."));
};

}  // namespace vaxo_server_plugins::github::requests
