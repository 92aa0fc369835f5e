#pragma once
// The short form of an issue (the issues a pull request closes) and its fragment.
#include "vaxo_server_plugins/github/gql/fragments/base.h"
#include "vaxo_server_plugins/github/gql/project_details.h"

#include <string_view>

namespace vaxo_server_plugins::github::gql::fragments {

inline constexpr std::string_view ISSUE_SIMPLE_FRAGMENT = R"(
    fragment IssueSimpleFragment on Issue {
        id
        title
        parent {
            url
            number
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
    }
)";

struct GQLIssueSimple : GQLBaseModel<GQLIssueSimple> {
  std::string id;
  std::string title;
  std::optional<std::int64_t> parent_number;
  std::optional<std::string> parent_url;
  std::optional<project_details::GQLProjectDetails> project_details;
  VAXO_RECORD_DECL(GQLIssueSimple, vaxo_model::Record, "Issue simple model.", VAXO_FIELD(id, "The ID of the issue"),
              VAXO_FIELD(title, "The title of the issue"),
              VAXO_FIELD(parent_number, "The number of the parent issue if it exists"),
              VAXO_FIELD(parent_url, "The URL of the parent issue if it exists"),
              VAXO_FIELD(project_details, "The project details of the issue"));
  friend bool operator==(const GQLIssueSimple&, const GQLIssueSimple&) = default;

  // Always the five keys id, title, parent_url, parent_number and project_details.
  static Json mapping(const Json& data);
};

}  // namespace vaxo_server_plugins::github::gql::fragments
