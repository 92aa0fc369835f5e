#pragma once
// Issues through GitHub's GraphQL API: one issue, one cursor page of a repository's issues
// with filter and order, and the Project details of every issue of a repository.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/gql/common.h"
#include "vaxo_server_plugins/github/gql/fragments/issue.h"
#include "vaxo_server_plugins/github/gql/fragments/issue_project_details.h"
#include "vaxo_server_plugins/github/http/cursor_meta.h"

namespace vaxo_server_plugins::github::gql {

using fragments::GQLIssue;
using fragments::GQLIssueProjectDetails;

// State of GitHub's IssueState.
enum class GQLIssueState { OPEN, CLOSED };
VAXO_ENUM(GQLIssueState, "Issue state enum.", {GQLIssueState::OPEN, "OPEN"}, {GQLIssueState::CLOSED, "CLOSED"});

// Filter of the issue list: the value of GitHub's IssueFilters variable.
struct GQLIssueFilter : vaxo_model::Record {
  std::optional<std::string> assignee;
  std::optional<std::string> created_by;
  std::optional<std::string> mentioned;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> milestone;
  std::optional<std::string> milestone_number;
  std::optional<std::string> since;
  std::optional<std::vector<GQLIssueState>> states;

  VAXO_RECORD_DECL(GQLIssueFilter, vaxo_model::Record, "Issue filter model.",
              VAXO_FIELD(assignee, "Filter by assignee"), VAXO_FIELD(created_by, "Filter by created by"),
              VAXO_FIELD(mentioned, "Filter by mentioned"), VAXO_FIELD(labels, "Filter by labels"),
              VAXO_FIELD(milestone, "Filter by milestone"),
              VAXO_FIELD(milestone_number, "Filter by milestone number"),
              VAXO_FIELD(since, "Filter by since (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)"),
              VAXO_FIELD(states, "Filter by states"));

  // The fields that are not null, in declaration order, under GitHub's camelCase names
  // ("createdBy", "milestoneNumber"); states as their texts.
  vaxo_core::Json to_dict() const;
};

// Order of the issue list: the value of GitHub's IssueOrder variable.
struct GQLIssueOrder : vaxo_model::Record {
  std::optional<GQLIssueOrderBy> field;
  std::optional<std::string> direction;

  VAXO_RECORD_DECL(GQLIssueOrder, vaxo_model::Record, "Issue order model.", VAXO_FIELD(field, "Field to order by"),
              VAXO_FIELD(direction, "Direction to order by"));
};

// The documents, assembled once from the fragment texts; "{page_query}" is replaced per call.
const std::string& GQL_GET_ISSUE_QUERY();
const std::string& GQL_GET_LIST_ISSUE_QUERY();
const std::string& GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY();

// An order field given as a member or as its text (only "CREATED_AT", "UPDATED_AT", "COMMENTS").
using IssueOrderByArg = std::variant<GQLIssueOrderBy, std::string>;
using DirectionArg = std::variant<GQLDirection, std::string>;

// The issue of that number, or none when GitHub answers a null issue.
std::optional<GQLIssue> gql_get_issue(const auth::AuthenticationScheme& auth_scheme, const std::string& owner,
                                      const std::string& repo, std::int64_t issue_id);

// One page of issues (null nodes kept as none in their place) and its paging meta. The page
// size is sanitized (30 by default, 1 to 100); order and direction default to UPDATED_AT and
// DESC when none or empty. Throws std::invalid_argument for an order text that is no member,
// before anything is sent.
std::pair<std::vector<std::optional<GQLIssue>>, http::GithubApiCursorMeta> gql_list_issues(
    const auth::AuthenticationScheme& auth_scheme, const std::string& owner, const std::string& repo,
    const std::optional<IssueOrderByArg>& order_by = GQLIssueOrderBy::UPDATED_AT,
    const std::optional<DirectionArg>& direction = GQLDirection::DESC,
    std::optional<std::int64_t> per_page = std::nullopt, const std::optional<std::string>& cursor = std::nullopt,
    bool from_last = false, const std::optional<GQLIssueFilter>& filter_by = std::nullopt);

// The Project details of every issue of the repository, 100 issues a query, in GitHub's order.
// All or nothing: a failed page fails the call. Throws vaxo_core::VaxoException (502) when
// GitHub reports a next page without a new cursor or the walk passes GITHUB_MAX_PAGES pages.
std::vector<std::optional<GQLIssueProjectDetails>> gql_get_all_issues_project_details(
    const auth::AuthenticationScheme& auth_scheme, const std::string& owner, const std::string& repo);

}  // namespace vaxo_server_plugins::github::gql
