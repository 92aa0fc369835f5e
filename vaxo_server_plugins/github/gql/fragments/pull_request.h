#pragma once
// Pull request complete model: the simple pull request with the issues it closes, its repository
// and its comment count, and its fragment.
#include "vaxo_server_plugins/github/gql/fragments/issue_simple.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request_simple.h"
#include "vaxo_server_plugins/github/gql/fragments/repository.h"

#include <string_view>
#include <vector>

namespace vaxo_server_plugins::github::gql::fragments {

inline constexpr std::string_view PULL_REQUEST_FRAGMENT = R"(
    fragment PullRequestFragment on PullRequest {
        assignees(first: 10) {
            nodes {
                login
            }
        }
        author {
            login
        }
        body
        bodyHTML
        bodyText
        closed
        isDraft
        closedAt
        createdAt
        updatedAt
        mergedAt
        number
        title
        url
        state
        labels(first: 10) {
            nodes {
                ...LabelFragment
            }
        }
        closingIssuesReferences(first: 10) {
            nodes {
                ...IssueSimpleFragment
            }
        }
        projectItems(first: 10) {
            nodes {
                ...ProjectItemFragment
            }
        }
        projectsV2(first: 10) {
            nodes {
                ...ProjectFragment
            }
        }
        repository {
            ...RepositoryFragment
        }
        comments {
            totalCount
        }
    }
)";

struct GQLPullRequest : GQLBaseModel<GQLPullRequest, GQLPullRequestSimple> {
  std::vector<GQLIssueSimple> closing_issues_references;
  std::optional<GQLRepository> repository;
  std::int64_t comments = 0;
  VAXO_RECORD_DECL(GQLPullRequest, GQLPullRequestSimple, "Pull request complete model.",
              VAXO_FIELD(closing_issues_references, "The issues that are closed by the pull request").default_value({}),
              VAXO_FIELD(repository, "The repository of the pull request"),
              VAXO_FIELD(comments, "The number of comments on the pull request"));
  friend bool operator==(const GQLPullRequest&, const GQLPullRequest&) = default;

  // GQLPullRequestSimple::mapping of the node, then closing_issues_references (when its nodes
  // are set), repository (when set) and comments (always).
  static Json mapping(const Json& data);
};

}  // namespace vaxo_server_plugins::github::gql::fragments
