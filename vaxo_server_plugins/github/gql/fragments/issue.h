#pragma once
// Issue GQL models and fragments: the full form of one issue.
#include "vaxo_server_plugins/github/gql/fragments/base.h"
#include "vaxo_server_plugins/github/gql/fragments/label.h"
#include "vaxo_server_plugins/github/gql/fragments/milestone.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request_simple.h"
#include "vaxo_server_plugins/github/gql/fragments/repository.h"
#include "vaxo_server_plugins/github/gql/project_details.h"

#include <string_view>
#include <vector>

namespace vaxo_server_plugins::github::gql::fragments {

inline constexpr std::string_view ISSUE_FRAGMENT = R"(
    fragment Issue on Issue {
        id
        number
        url
        assignees(first: 10) {
            nodes {
                login
            }
        }
        body
        state
        closedAt
        parent {
            number
            url
        }
        author {
            login
        }
        createdAt
        updatedAt
        title
        comments {
            totalCount
        }
        labels(first: 10) {
            nodes {
                ...LabelFragment
            }
        }
        closedByPullRequestsReferences(first: 10) {
            nodes {
                ...PullRequestSimpleFragment
            }
        }
        milestone {
            ...MilestoneFragment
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
    }
)";

struct GQLIssue : GQLBaseModel<GQLIssue> {
  std::string id;
  std::optional<std::vector<std::string>> assignees;
  std::int64_t number = 0;
  std::string body;
  std::string state;
  std::optional<vaxo_core::DateTime> closed_at;
  std::optional<std::vector<GQLPullRequestSimple>> closed_by;
  std::optional<std::vector<GQLLabel>> labels;
  std::optional<GQLMilestone> milestone;
  std::optional<project_details::GQLProjectDetails> project_details;
  std::optional<std::string> author;
  vaxo_core::DateTime created_at;
  vaxo_core::DateTime updated_at;
  std::string title;
  std::string url;
  std::optional<std::int64_t> parent_number;
  std::optional<std::string> parent_url;
  std::optional<GQLRepository> repository;
  std::int64_t comments = 0;
  VAXO_RECORD_DECL(GQLIssue, vaxo_model::Record, "Issue model.", VAXO_FIELD(id, "The ID of the issue"),
              VAXO_FIELD(assignees, "The assignees of the issue"), VAXO_FIELD(number, "The number of the issue"),
              VAXO_FIELD(body, "The body of the issue"), VAXO_FIELD(state, "The state of the issue"),
              VAXO_FIELD(closed_at, "The date and time the issue was closed"),
              VAXO_FIELD(closed_by, "The pull requests that closed the issue"),
              VAXO_FIELD(labels, "The labels of the issue"), VAXO_FIELD(milestone, "The milestone of the issue"),
              VAXO_FIELD(project_details, "The project details of the issue"),
              VAXO_FIELD(author, "The author of the issue"),
              VAXO_FIELD(created_at, "The date and time the issue was created"),
              VAXO_FIELD(updated_at, "The date and time the issue was updated"),
              VAXO_FIELD(title, "The title of the issue"), VAXO_FIELD(url, "The URL of the issue"),
              VAXO_FIELD(parent_number, "The number of the parent issue if it exists"),
              VAXO_FIELD(parent_url, "The URL of the parent issue if it exists"),
              VAXO_FIELD(repository, "The repository of the issue"),
              VAXO_FIELD(comments, "The number of comments on the issue"));
  friend bool operator==(const GQLIssue&, const GQLIssue&) = default;

  // Always id, assignees (a list, possibly empty), number, body, state, title, url, parent_url,
  // parent_number and comments; the other fields only when the node yields them.
  static Json mapping(const Json& data);
};

}  // namespace vaxo_server_plugins::github::gql::fragments
