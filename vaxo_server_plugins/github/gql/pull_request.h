#pragma once
// Pull requests through GitHub's GraphQL API: one pull request, one cursor page of a
// repository's pull requests with states, labels, refs and order, and the Project details of
// every pull request of a repository.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/gql/common.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request_project_details.h"
#include "vaxo_server_plugins/github/http/cursor_meta.h"

namespace vaxo_server_plugins::github::gql {

using fragments::GQLPullRequest;
using fragments::GQLPullRequestProjectDetails;

// State of GitHub's PullRequestState.
enum class GQLPullRequestState { OPEN, CLOSED, MERGED };
VAXO_ENUM(GQLPullRequestState, "Pull request state model.", {GQLPullRequestState::OPEN, "OPEN"},
          {GQLPullRequestState::CLOSED, "CLOSED"}, {GQLPullRequestState::MERGED, "MERGED"});

// The documents, assembled once from the fragment texts; "{page_query}" is replaced per call.
const std::string& GQL_GET_PULL_REQUEST_QUERY();
const std::string& GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY();
const std::string& GQL_LIST_PULL_REQUESTS_QUERY();

// Filters, order and paging of gql_list_pull_requests; every one is optional.
struct ListPullRequestsOptions {
  std::optional<std::vector<GQLPullRequestState>> states;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> head;  // head ref name
  std::optional<std::string> base;  // base ref name
  std::optional<std::int64_t> per_page;
  std::optional<std::string> cursor;
  bool from_last = false;
  std::optional<GQLIssueOrderBy> order_by;  // UPDATED_AT when none
  std::optional<GQLDirection> direction;    // DESC when none
};

// The pull request of that number, or none when GitHub answers a null pull request.
std::optional<GQLPullRequest> gql_get_pull_request(const auth::AuthenticationScheme& auth_scheme,
                                                   const std::string& owner, const std::string& repo,
                                                   std::int64_t pull_request_id);

// One page of pull requests (null nodes kept as none in their place) and its paging meta; the
// page size is sanitized (30 by default, 1 to 100).
std::pair<std::vector<std::optional<GQLPullRequest>>, http::GithubApiCursorMeta> gql_list_pull_requests(
    const auth::AuthenticationScheme& auth_scheme, const std::string& owner, const std::string& repo,
    const ListPullRequestsOptions& options = {});

// The Project details of every pull request of the repository, 100 a query, in GitHub's order.
// All or nothing; throws vaxo_core::VaxoException (502) when GitHub reports a next page without
// a new cursor or the walk passes GITHUB_MAX_PAGES pages.
std::vector<std::optional<GQLPullRequestProjectDetails>> gql_get_all_pull_request_project_details(
    const auth::AuthenticationScheme& auth_scheme, const std::string& owner, const std::string& repo);

}  // namespace vaxo_server_plugins::github::gql
