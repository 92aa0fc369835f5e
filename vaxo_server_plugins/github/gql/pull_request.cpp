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

constexpr std::int64_t kProjectDetailsPageSize = 100;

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
  const Json& page_info = answer_at(pull_requests, {"pageInfo"});

  http::GithubApiCursorMeta meta;
  meta.total = answer_at(pull_requests, {"totalCount"}).get<std::int64_t>();
  meta.total_page = http::total_pages(meta.total, page_size);
  meta.has_next = page_info.value("hasNextPage", false);
  meta.has_prev = page_info.value("hasPreviousPage", false);
  if (auto start = page_info.find("startCursor"); start != page_info.end() && start->is_string()) {
    meta.backwards_cursor = start->get<std::string>();
  }
  if (auto end = page_info.find("endCursor"); end != page_info.end() && end->is_string()) {
    meta.forwards_cursor = end->get<std::string>();
  }

  std::vector<std::optional<GQLPullRequest>> items;
  const Json& nodes = answer_at(pull_requests, {"nodes"});
  items.reserve(nodes.size());
  for (const auto& node : nodes) items.push_back(GQLPullRequest::from_dict(node));
  return {std::move(items), std::move(meta)};
}

std::vector<std::optional<GQLPullRequestProjectDetails>> gql_get_all_pull_request_project_details(
    const auth::AuthenticationScheme& auth_scheme, const std::string& owner, const std::string& repo) {
  const Json variables = {{"owner", owner}, {"repo", repo}};
  std::vector<std::optional<GQLPullRequestProjectDetails>> result;
  PageWalk walk("pull requests of " + owner + "/" + repo);
  std::optional<std::string> cursor;
  while (true) {
    const std::string document = with_page_query(GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY(),
                                                 construct_page_query(false, kProjectDetailsPageSize, cursor));
    const Json data = helper::query_github_gql(auth_scheme, document, variables);
    const Json& pull_requests = answer_at(data, {"repository", "pullRequests"});
    const Json& nodes = answer_at(pull_requests, {"nodes"});
    for (const auto& node : nodes) result.push_back(GQLPullRequestProjectDetails::from_dict(node));
    cursor = walk.next_cursor(answer_at(pull_requests, {"pageInfo"}));
    if (!cursor) return result;
  }
}

}  // namespace vaxo_server_plugins::github::gql
