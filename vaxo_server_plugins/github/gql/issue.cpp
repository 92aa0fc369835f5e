#include "vaxo_server_plugins/github/gql/issue.h"

#include <cctype>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/gql/fragments/label.h"
#include "vaxo_server_plugins/github/gql/fragments/milestone.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request_simple.h"
#include "vaxo_server_plugins/github/gql/fragments/repository.h"
#include "vaxo_server_plugins/github/gql/paging.h"
#include "vaxo_server_plugins/github/gql/project.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::gql {

namespace {

using vaxo_core::Json;
using fragments::LABEL_FRAGMENT;
using fragments::MILESTONE_FRAGMENT;
using fragments::PULL_REQUEST_SIMPLE_FRAGMENT;
using fragments::REPOSITORY_FRAGMENT;
using fragments::ISSUE_FRAGMENT;
using fragments::ISSUE_PROJECT_DETAILS_FRAGMENT;
using project::CONTENTLESS_PROJECT_ITEM_FRAGMENT;
using project::PROJECT_FRAGMENT;

constexpr std::string_view kIssueOperation = R"(
query Issue($owner: String!, $repo: String!, $issueId: Int!) {
    repository(owner: $owner, name: $repo) {
        issue(number: $issueId) {
            ...Issue
        }
    }
}
)";

constexpr std::string_view kIssuesOperation = R"(
query Issues($owner: String!, $repo: String!, $orderBy: IssueOrder!, $filterBy: IssueFilters) {
    repository(owner: $owner, name: $repo) {
        issues({page_query}, orderBy: $orderBy, filterBy: $filterBy) {
            totalCount
            nodes {
                ...Issue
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

constexpr std::string_view kIssueProjectDetailsOperation = R"(
query IssueProjectDetails($owner: String!, $repo: String!) {
    repository(owner: $owner, name: $repo) {
        issues({page_query}) {
            nodes {
                ...IssueProjectDetails
            }
            pageInfo {
                hasNextPage
                endCursor
            }
        }
    }
}
)";

constexpr std::int64_t kProjectDetailsPageSize = 100;

// "created_by" gives "createdBy": the words after the first with their first letter in upper
// case and the rest in lower case.
std::string camel_case(std::string_view name) {
  std::string out;
  bool first_word = true;
  std::size_t start = 0;
  while (true) {
    const auto end = name.find('_', start);
    const auto word = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (first_word) {
      out += word;
      first_word = false;
    } else if (!word.empty()) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(word[0]))));
      for (char c : word.substr(1)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string order_text(const std::optional<IssueOrderByArg>& order_by) {
  if (order_by) {
    if (const auto* member = std::get_if<GQLIssueOrderBy>(&*order_by)) return std::string(vaxo_model::enum_text(*member));
    const auto& text = std::get<std::string>(*order_by);
    if (!text.empty()) {
      if (!vaxo_model::enum_from_text<GQLIssueOrderBy>(text)) {
        throw vaxo_core::ValueError("'" + text + "' is not a valid GQLIssueOrderBy");
      }
      return text;
    }
  }
  return std::string(vaxo_model::enum_text(GQLIssueOrderBy::UPDATED_AT));
}

std::string direction_text(const std::optional<DirectionArg>& direction) {
  if (direction) {
    if (const auto* member = std::get_if<GQLDirection>(&*direction)) return std::string(vaxo_model::enum_text(*member));
    const auto& text = std::get<std::string>(*direction);
    if (!text.empty()) return text;
  }
  return std::string(vaxo_model::enum_text(GQLDirection::DESC));
}

}  // namespace

Json GQLIssueFilter::to_dict() const {
  Json out = Json::object();
  auto put = [&out](std::string_view name, const auto& value) {
    if (value) out[camel_case(name)] = vaxo_model::dump(*value);
  };
  put("assignee", assignee);
  put("created_by", created_by);
  put("mentioned", mentioned);
  put("labels", labels);
  put("milestone", milestone);
  put("milestone_number", milestone_number);
  put("since", since);
  put("states", states);
  return out;
}

const std::string& GQL_GET_ISSUE_QUERY() {
  static const std::string document =
      build_document({LABEL_FRAGMENT, MILESTONE_FRAGMENT, CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT,
                      REPOSITORY_FRAGMENT, PULL_REQUEST_SIMPLE_FRAGMENT, ISSUE_FRAGMENT},
                     kIssueOperation);
  return document;
}

const std::string& GQL_GET_LIST_ISSUE_QUERY() {
  static const std::string document =
      build_document({LABEL_FRAGMENT, MILESTONE_FRAGMENT, CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT,
                      REPOSITORY_FRAGMENT, PULL_REQUEST_SIMPLE_FRAGMENT, ISSUE_FRAGMENT},
                     kIssuesOperation);
  return document;
}

const std::string& GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY() {
  static const std::string document = build_document(
      {CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, ISSUE_PROJECT_DETAILS_FRAGMENT}, kIssueProjectDetailsOperation);
  return document;
}

std::optional<GQLIssue> gql_get_issue(const auth::AuthenticationScheme& auth_scheme, const std::string& owner,
                                      const std::string& repo, std::int64_t issue_id) {
  Json variables = {{"owner", owner}, {"repo", repo}, {"issueId", issue_id}};
  const Json data = helper::query_github_gql(auth_scheme, GQL_GET_ISSUE_QUERY(), variables);
  const Json& repository = answer_at(data, {"repository"});
  auto issue = repository.find("issue");
  if (issue == repository.end()) throw vaxo_core::VaxoException("GitHub's answer has no repository.issue", 502);
  return GQLIssue::from_dict(*issue);
}

std::pair<std::vector<std::optional<GQLIssue>>, http::GithubApiCursorMeta> gql_list_issues(
    const auth::AuthenticationScheme& auth_scheme, const std::string& owner, const std::string& repo,
    const std::optional<IssueOrderByArg>& order_by, const std::optional<DirectionArg>& direction,
    std::optional<std::int64_t> per_page, const std::optional<std::string>& cursor, bool from_last,
    const std::optional<GQLIssueFilter>& filter_by) {
  const std::int64_t page_size = helper::get_sanitized_per_page(per_page);
  Json variables = Json::object();
  variables["owner"] = owner;
  variables["repo"] = repo;
  GQLIssueOrder order;
  order.field = *vaxo_model::enum_from_text<GQLIssueOrderBy>(order_text(order_by));
  order.direction = direction_text(direction);
  variables["orderBy"] = vaxo_model::dump(order);
  variables["filterBy"] = filter_by ? filter_by->to_dict() : Json(nullptr);

  const std::string document =
      with_page_query(GQL_GET_LIST_ISSUE_QUERY(), construct_page_query(from_last, page_size, cursor));
  const Json data = helper::query_github_gql(auth_scheme, document, variables);
  const Json& issues = answer_at(data, {"repository", "issues"});
  return {records_of<GQLIssue>(issues), cursor_meta_of(issues, page_size)};
}

std::vector<std::optional<GQLIssueProjectDetails>> gql_get_all_issues_project_details(
    const auth::AuthenticationScheme& auth_scheme, const std::string& owner, const std::string& repo) {
  return walk_repository_connection<GQLIssueProjectDetails>(
      auth_scheme, GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY(), "issues", {{"owner", owner}, {"repo", repo}},
      kProjectDetailsPageSize, "issues of " + owner + "/" + repo);
}

}  // namespace vaxo_server_plugins::github::gql
