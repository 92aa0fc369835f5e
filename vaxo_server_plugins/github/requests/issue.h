#pragma once
// Request records of the issue routes: create, read, list (GraphQL, by cursor), comments, add a
// comment, the issue search across repositories, and GitHub's issue and pull-request search.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/github/gql/issue.h"
#include "vaxo_server_plugins/github/helper/issues.h"
#include "vaxo_server_plugins/github/helper/model/common.h"
#include "vaxo_server_plugins/github/requests/repositories.h"

namespace vaxo_server_plugins::github::requests {

using gql::GQLDirection;
using gql::GQLIssueFilter;
using gql::GQLIssueOrderBy;
using helper::IssueFields;
using helper::IssueOrderBy;
using helper::IssueState;
using helper::model::Direction;
using helper::model::IssueCommentOrderField;

// Sort keys of GitHub's issue and pull-request search, held as the text.
using SearchSortOptions =
    TextChoice<"comments", "reactions", "reactions-+1", "reactions--1", "reactions-smile", "reactions-thinking_face",
               "reactions-heart", "reactions-tada", "interactions", "created", "updated">;
// "asc" or "desc", held as the text.
using SearchOrderOptions = TextChoice<"asc", "desc">;

// "/create_issue".
struct CreateIssueRequest : BasicRepositoryRequest {
  std::string title;
  std::optional<std::string> body;
  std::optional<StringList> assignees;
  std::optional<std::int64_t> milestone;
  std::optional<StringList> labels;

  VAXO_RECORD_DECL(CreateIssueRequest, BasicRepositoryRequest, "Request model for creating an issue.",
              VAXO_FIELD(title, "The title of the issue."), VAXO_FIELD(body, "The contents of the issue."),
              VAXO_FIELD(assignees,
                         "Logins for users to assign to this issue. Note: Only users with push access can set "
                         "assignees."),
              VAXO_FIELD(milestone,
                         "The number of the milestone to associate this issue with. Note: Only users with push access "
                         "can set the milestone."),
              VAXO_FIELD(labels,
                         "Labels to associate with this issue. Note: Only users with push access can set labels."));
};

// "/list_issues": one cursor page of a repository's issues. The cursor fields are those of
// GithubCursorListRequest, declared here after `owner` and `repo`.
struct GQLListIssuesRequest : BasicRepositoryRequest {
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::string> cursor;
  std::optional<bool> from_last = false;
  std::optional<GQLIssueOrderBy> order_by;
  std::optional<GQLDirection> direction;
  std::optional<GQLIssueFilter> filter_by;

  VAXO_RECORD_DECL(GQLListIssuesRequest, BasicRepositoryRequest, "Request model for listing issues.",
              VAXO_FIELD(per_page, per_page_description())
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(cursor, "Returns the next page of items."),
              VAXO_FIELD(from_last, "Used to paginate in reverse.").default_value(false),
              VAXO_FIELD(order_by, "Sorts the results by the given field."),
              VAXO_FIELD(direction, "The direction in which to order the results by."),
              VAXO_FIELD(filter_by, "Filters the results of issues."));
};

// "/get_issue".
struct GetIssueRequest : BasicRepositoryRequest {
  std::int64_t issue_number = 0;

  VAXO_RECORD_DECL(GetIssueRequest, BasicRepositoryRequest, "Request model for getting an issue.",
              VAXO_FIELD(issue_number, "The number that identifies the issue.").required());
};

// "/list_issues_comments": the comments of one issue, filtered and paged in memory.
struct GetIssueCommentsRequest : GetIssueRequest {
  std::optional<bool> force_new = false;
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::int64_t> page = DEFAULT_PAGE;
  std::optional<IssueCommentOrderField> order_by = IssueCommentOrderField::CREATED_AT;
  std::optional<Direction> direction = Direction::DESC;

  VAXO_RECORD_DECL(GetIssueCommentsRequest, GetIssueRequest, "Request model for getting an issue.",
              VAXO_FIELD(force_new, "If true, forces a new request to the GitHub API and update the cached data.")
                  .default_value(false),
              VAXO_FIELD(created_at_from,
                         "Filter comments created at or after this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)."),
              VAXO_FIELD(created_at_to,
                         "Filter comments created at or before this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)."),
              VAXO_FIELD(updated_at_from,
                         "Filter comments updated at or after this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)."),
              VAXO_FIELD(updated_at_to,
                         "Filter comments updated at or before this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)."),
              VAXO_FIELD(per_page, max_per_page_description("The number of results per page for the custom "
                                                            "pagination (max "))
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(page, "The page number for the custom pagination.").default_value(DEFAULT_PAGE).ge(1),
              VAXO_FIELD(order_by,
                         "Ordering options for issue comments returned from the connection. Default order by "
                         "created_at")
                  .default_value(IssueCommentOrderField::CREATED_AT),
              VAXO_FIELD(direction, "The direction to order the results by. Default direction is descending")
                  .default_value(Direction::DESC));

  void validate_after() const;
};

// "/add_issue_comment". The length limit stands in the description only.
struct AddIssueCommentRequest : GetIssueRequest {
  std::string body;

  VAXO_RECORD_DECL(AddIssueCommentRequest, GetIssueRequest, "Request model for adding an issue comment.",
              VAXO_FIELD(body, "The body of the comment. Max string length 262144 characters."));
};

// "/search_issues" (HTTP only): the issue search across repositories. `since` and `until` are
// days ("%Y-%m-%d"); `waiting` stays as sent whatever `callback_urls` holds.
struct SearchIssuesRequest : handler::BaseRequestModel {
  std::optional<StringList> repositories;
  std::optional<IssueState> state = IssueState::ALL;
  std::optional<std::string> creator;
  std::optional<std::vector<IssueFields>> fields;
  std::optional<bool> summarize = false;
  std::optional<IssueOrderBy> sort = IssueOrderBy::UPDATED;
  std::optional<Direction> direction = Direction::DESC;
  std::optional<StringList> labels;
  std::optional<std::string> assignee;
  std::optional<std::int64_t> milestone;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<StringList> callback_urls;
  std::optional<bool> waiting;

  VAXO_RECORD_DECL(SearchIssuesRequest, handler::BaseRequestModel, "Request model for searching issues.",
              VAXO_FIELD(repositories, kSearchRepositoriesDescription),
              VAXO_FIELD(state, "The state of the issues to return.").default_value(IssueState::ALL),
              VAXO_FIELD(creator, "The user that created the issue."),
              VAXO_FIELD(fields, "List of fields to include in the response."),
              VAXO_FIELD(summarize,
                         "If True, the response will be summarized. This will limit the response to the first 5 issue.")
                  .default_value(false),
              VAXO_FIELD(sort, "What to sort results by.").default_value(IssueOrderBy::UPDATED),
              VAXO_FIELD(direction, "The direction to sort the results by.").default_value(Direction::DESC),
              VAXO_FIELD(labels, "A list of label names to filter by. Issues must match all provided labels."),
              VAXO_FIELD(assignee, "Filter issues by the assigned user."),
              VAXO_FIELD(milestone, "Filter issues by the milestone number."),
              VAXO_FIELD(since, "Only show results since this date. Format: YYYY-MM-DD"),
              VAXO_FIELD(until, "Only show results until this date. Format: YYYY-MM-DD"),
              VAXO_FIELD(callback_urls, kSearchCallbackUrlsDescription).validator(&validate_callback_urls_field), VAXO_FIELD(waiting, kWaitingDescription));

  void validate_after() const;
};

// "/github_search_issue" and "/github_search_pr". `sort` must be present and may be null.
struct GithubSearchIssuePrRequest : handler::BaseRequestModel {
  std::string query;
  std::optional<SearchSortOptions> sort;
  std::optional<SearchOrderOptions> order = SearchOrderOptions{"desc"};
  std::optional<std::int64_t> page = DEFAULT_PAGE;
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;

  VAXO_RECORD_DECL(GithubSearchIssuePrRequest, handler::BaseRequestModel,
              "Request model for github search issues and pull request.",
              VAXO_FIELD(query,
                         "The Github advance search, support keyword AND and OR on the query. For full detail about "
                         "the query, see "
                         "https://docs.github.com/en/search-github/searching-on-github/"
                         "searching-issues-and-pull-requests"),
              VAXO_FIELD(sort,
                         "Sorts the results of your query by the number of comments, reactions, reactions-+1, "
                         "reactions--1, reactions-smile, reactions-thinking_face, reactions-heart, reactions-tada, or "
                         "interactions. You can also sort results by how recently the items were created or updated, "
                         "Default: best match")
                  .required(),
              VAXO_FIELD(order, "Sorts the results of your query in ascending or descending order. Default: desc")
                  .default_value(SearchOrderOptions{"desc"}),
              VAXO_FIELD(page, "Page number").default_value(DEFAULT_PAGE).ge(1),
              VAXO_FIELD(per_page, max_per_page_description("Number of results per page (max "))
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE));
};

}  // namespace vaxo_server_plugins::github::requests
