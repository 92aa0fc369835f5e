#pragma once
// An issue reduced to its number and its project details, for the repository-wide walk.
#include "vaxo_server_plugins/github/gql/fragments/base.h"
#include "vaxo_server_plugins/github/gql/project_details.h"

#include <string_view>

namespace vaxo_server_plugins::github::gql::fragments {

inline constexpr std::string_view ISSUE_PROJECT_DETAILS_FRAGMENT = R"(
    fragment IssueProjectDetails on Issue {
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

struct GQLIssueProjectDetails : GQLBaseModel<GQLIssueProjectDetails> {
  std::int64_t number = 0;
  std::optional<project_details::GQLProjectDetails> project_details;
  VAXO_RECORD_DECL(GQLIssueProjectDetails, vaxo_model::Record, "Issue model.", VAXO_FIELD(number, "The number of the issue"),
              VAXO_FIELD(project_details, "The project details of the issue"));
  friend bool operator==(const GQLIssueProjectDetails&, const GQLIssueProjectDetails&) = default;

  // number (null when absent) and the project details of the whole node (null when none).
  static Json mapping(const Json& data);
};

}  // namespace vaxo_server_plugins::github::gql::fragments
