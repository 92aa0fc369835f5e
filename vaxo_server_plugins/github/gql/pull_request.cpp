#include "vaxo_server_plugins/github/gql/pull_request.h"

#include "vaxo_core/exceptions.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/gql/fragments/issue_simple.h"
#include "vaxo_server_plugins/github/gql/fragments/label.h"
#include "vaxo_server_plugins/github/gql/fragments/repository.h"
#include "vaxo_server_plugins/github/gql/paging.h"
#include "vaxo_server_plugins/github/gql/project.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::gql {

namespace {

using vaxo_core::Json;
using fragments::LABEL_FRAGMENT;
using fragments::ISSUE_SIMPLE_FRAGMENT;
using fragments::REPOSITORY_FRAGMENT;
using fragments::PULL_REQUEST_FRAGMENT;
using fragments::PULL_REQUEST_PROJECT_DETAILS_FRAGMENT;
using project::CONTENTLESS_PROJECT_ITEM_FRAGMENT;
using project::PROJECT_FRAGMENT;

constexpr std::string_view kPullRequestOperation = R"(
    query PullRequest($owner: String!, $repo: String!, $pullRequestId: Int!) {
        repository(owner: $owner, name: $repo) {
            pullRequest(number: $pullRequestId) {
                ...PullRequestFragment
            }
        }
    }
    )";

constexpr std::string_view kPullRequestProjectDetailsOperation = R"(
query PullRequestProjectDetails($owner: String!, $repo: String!) {
    repository(owner: $owner, name: $repo) {
        pullRequests({page_query}) {
            nodes {
                ...PullRequestProjectDetails
            }
            pageInfo {
                hasNextPage
                endCursor
            }
        }
    }
}
)";

constexpr std::string_view kPullRequestsOperation = R"(
query PullRequests(
    $owner: String!,
    $repo: String!,
    $orderBy: IssueOrder!,
    $states: [PullRequestState!],
    $headRefName: String,
    $baseRefName: String,
    $labels: [String!],
) {
    repository(owner: $owner, name: $repo) {
        pullRequests(
            {page_query},
            orderBy: $orderBy,
            states: $states,
            headRefName: $headRefName,
            baseRefName: $baseRefName,
            labels: $labels,
        ) {
            totalCount
            nodes {
                ...PullRequestFragment
            }
            pageInfo {
                hasNextPage
                hasPreviousPage
                startCursor
                endCursor
            }
        }
    }
}
)";

constexpr std::int64_t kPullRequestProjectDetailsPageSize = 100;

// The list's own paging text: like construct_page_query without the leading ", ".
std::string list_page_text(bool from_last, std::int64_t per_page, const std::optional<std::string>& cursor) {
  return construct_page_query(from_last, per_page, cursor).substr(2);
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? vaxo_model::dump(*value) : Json(nullptr);
}

}  // namespace

const std::string& GQL_GET_PULL_REQUEST_QUERY() {
  static const std::string document =
      build_document({LABEL_FRAGMENT, CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, REPOSITORY_FRAGMENT,
                      ISSUE_SIMPLE_FRAGMENT, PULL_REQUEST_FRAGMENT},
                     kPullRequestOperation);
  return document;
}

const std::string& GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY() {
  static const std::string document =
      build_document({CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, PULL_REQUEST_PROJECT_DETAILS_FRAGMENT},
                     kPullRequestProjectDetailsOperation);
  return document;
}

const std::string& GQL_LIST_PULL_REQUESTS_QUERY() {
  static const std::string document =
      build_document({LABEL_FRAGMENT, CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, REPOSITORY_FRAGMENT,
                      ISSUE_SIMPLE_FRAGMENT, PULL_REQUEST_FRAGMENT},
                     kPullRequestsOperation);
  return document;
}

std::optional<GQLPullRequest> gql_get_pull_request(const auth::AuthenticationScheme& auth_scheme,
                                                   const std::string& owner, const std::string& repo,
                                                   std::int64_t pull_request_id) {
  const Json variables = {{"owner", owner}, {"repo", repo}, {"pullRequestId", pull_request_id}};
  const Json data = helper::query_github_gql(auth_scheme, GQL_GET_PULL_REQUEST_QUERY(), variables);
  const Json& repository = answer_at(data, {"repository"});
  auto pull_request = repository.find("pullRequest");
  if (pull_request == repository.end()) {
    throw vaxo_core::VaxoException("GitHub's answer has no repository.pullRequest", 502);
  }
  return GQLPullRequest::from_dict(*pull_request);
}

std::pair<std::vector<std::optional<GQLPullRequest>>, http::GithubApiCursorMeta> gql_list_pull_requests(
    const auth::AuthenticationScheme& auth_scheme, const std::string& owner, const std::string& repo,
    const ListPullRequestsOptions& options) {
  const std::int64_t page_size = helper::get_sanitized_per_page(options.per_page);
  Json variables = Json::object();
  variables["owner"] = owner;
  variables["repo"] = repo;
  variables["orderBy"] = Json{{"field", vaxo_model::enum_text(options.order_by.value_or(GQLIssueOrderBy::UPDATED_AT))},
                              {"direction", vaxo_model::enum_text(options.direction.value_or(GQLDirection::DESC))}};
  variables["states"] = optional_json(options.states);
  variables["labels"] = optional_json(options.labels);
  variables["headRefName"] = optional_json(options.head);
  variables["baseRefName"] = optional_json(options.base);

  const std::string document =
      with_page_query(GQL_LIST_PULL_REQUESTS_QUERY(), list_page_text(options.from_last, page_size, options.cursor));
  const Json data = helper::query_github_gql(auth_scheme, document, variables);
  const Json& pull_requests = answer_at(data, {"repository", "pullRequests"});
  return {records_of<GQLPullRequest>(pull_requests), cursor_meta_of(pull_requests, page_size)};
}

std::vector<std::optional<GQLPullRequestProjectDetails>> gql_get_all_pull_request_project_details(
    const auth::AuthenticationScheme& auth_scheme, const std::string& owner, const std::string& repo) {
  return walk_repository_connection<GQLPullRequestProjectDetails>(
      auth_scheme, GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY(), "pullRequests", {{"owner", owner}, {"repo", repo}},
      kPullRequestProjectDetailsPageSize, "pull requests of " + owner + "/" + repo);
}

}  // namespace vaxo_server_plugins::github::gql
