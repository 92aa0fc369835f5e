#pragma once
// A pull request nested in another answer (the pull requests that closed an issue), the base of
// the complete pull-request record, and its fragment.
#include "vaxo_server_plugins/github/gql/fragments/base.h"
#include "vaxo_server_plugins/github/gql/fragments/label.h"
#include "vaxo_server_plugins/github/gql/project_details.h"

#include <string_view>
#include <vector>

namespace vaxo_server_plugins::github::gql::fragments {

inline constexpr std::string_view PULL_REQUEST_SIMPLE_FRAGMENT = R"(
    fragment PullRequestSimpleFragment on PullRequest {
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
        projectsV2(first: 10) {
            nodes {
                ...ProjectFragment
            }
        }
    }
)";


struct GQLPullRequestSimple : GQLBaseModel<GQLPullRequestSimple> {
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::string> author;
  std::string body;
  std::string body_html;
  std::string body_text;
  bool closed = false;
  std::optional<bool> draft;
  std::optional<vaxo_core::DateTime> closed_at;
  vaxo_core::DateTime created_at;
  vaxo_core::DateTime updated_at;
  std::optional<vaxo_core::DateTime> merged_at;
  std::int64_t number = 0;
  std::string title;
  std::string url;
  std::string state;
  std::optional<std::vector<GQLLabel>> labels;
  std::optional<project_details::GQLProjectDetails> project_details;
  VAXO_RECORD_DECL(GQLPullRequestSimple, vaxo_model::Record, "Pull request model.",
              VAXO_FIELD(assignees, "The assignees of the pull request"),
              VAXO_FIELD(author, "The author of the pull request"), VAXO_FIELD(body, "The body of the pull request"),
              VAXO_FIELD(body_html, "The HTML body of the pull request"),
              VAXO_FIELD(body_text, "The text body of the pull request"),
              VAXO_FIELD(closed, "Whether the pull request is closed"),
              VAXO_FIELD(draft, "Whether the pull request is a draft"),
              VAXO_FIELD(closed_at, "The date and time the pull request was closed"),
              VAXO_FIELD(created_at, "The date and time the pull request was created"),
              VAXO_FIELD(updated_at, "The date and time the pull request was updated"),
              VAXO_FIELD(merged_at, "The date and time the pull request was merged"),
              VAXO_FIELD(number, "The number of the pull request"), VAXO_FIELD(title, "The title of the pull request"),
              VAXO_FIELD(url, "The URL of the pull request"), VAXO_FIELD(state, "The state of the pull request"),
              VAXO_FIELD(labels, "The labels of the pull request"),
              VAXO_FIELD(project_details, "The project details of the pull request"));
  friend bool operator==(const GQLPullRequestSimple&, const GQLPullRequestSimple&) = default;

  // The nine plain entries always; the dates, author, assignees, labels and project details only
  // when the node yields them.
  static Json mapping(const Json& data);
};

// The logins under `key` → nodes of a node: every set node with a set login; nothing when absent.
Json login_list(const Json& data, const char* key);
// The label field maps under labels → nodes (nodes not set are skipped).
Json label_list(const Json& data);

}  // namespace vaxo_server_plugins::github::gql::fragments
