#pragma once
// A pull request reduced to its number and its project details, for the repository-wide walk.
#include "vaxo_server_plugins/github/gql/fragments/base.h"
#include "vaxo_server_plugins/github/gql/project_details.h"

#include <string_view>

namespace vaxo_server_plugins::github::gql::fragments {

inline constexpr std::string_view PULL_REQUEST_PROJECT_DETAILS_FRAGMENT = R"(
    fragment PullRequestProjectDetails on PullRequest {
        number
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
    }
)";

struct GQLPullRequestProjectDetails : GQLBaseModel<GQLPullRequestProjectDetails> {
  std::int64_t number = 0;
  std::optional<project_details::GQLProjectDetails> project_details;
  VAXO_RECORD_DECL(GQLPullRequestProjectDetails, vaxo_model::Record,
              "Pull Request model with project details (for testing).",
              VAXO_FIELD(number, "The number of the pull request"),
              VAXO_FIELD(project_details, "The project details of the pull request"));
  friend bool operator==(const GQLPullRequestProjectDetails&, const GQLPullRequestProjectDetails&) = default;

  // number (null when absent) and the project details of the whole node (null when none).
  static Json mapping(const Json& data);
};

}  // namespace vaxo_server_plugins::github::gql::fragments
