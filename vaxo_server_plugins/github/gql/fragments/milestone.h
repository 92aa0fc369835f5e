#pragma once
// Milestone GQL record and fragment.
#include "vaxo_server_plugins/github/gql/fragments/base.h"

#include <string_view>

namespace vaxo_server_plugins::github::gql::fragments {

inline constexpr std::string_view MILESTONE_FRAGMENT = R"(
    fragment MilestoneFragment on Milestone {
        id
        number
        title
        description
        closed
        state
        createdAt
        updatedAt
        closedAt
        dueOn
    }
)";

struct GQLMilestone : GQLBaseModel<GQLMilestone> {
  std::string id;
  std::int64_t number = 0;
  std::string title;
  // GitHub gives null for a milestone without description.
  std::optional<std::string> description;
  bool closed = false;
  std::string state;
  std::optional<vaxo_core::DateTime> created_at;
  std::optional<vaxo_core::DateTime> updated_at;
  std::optional<vaxo_core::DateTime> closed_at;
  std::optional<vaxo_core::DateTime> due_on;
  VAXO_RECORD_DECL(GQLMilestone, vaxo_model::Record, "Milestone model.", VAXO_FIELD(id, "The ID of the milestone"),
              VAXO_FIELD(number, "The number of the milestone"), VAXO_FIELD(title, "The title of the milestone"),
              VAXO_FIELD(description, "The description of the milestone"),
              VAXO_FIELD(closed, "Whether the milestone is closed"), VAXO_FIELD(state, "The state of the milestone"),
              VAXO_FIELD(created_at, "The date and time the milestone was created"),
              VAXO_FIELD(updated_at, "The date and time the milestone was updated"),
              VAXO_FIELD(closed_at, "The date and time the milestone was closed"),
              VAXO_FIELD(due_on, "The date and time the milestone is due"));
  friend bool operator==(const GQLMilestone&, const GQLMilestone&) = default;

  // id, number, title, description, closed, state (null when absent) and the four dates when set.
  static Json mapping(const Json& data);
};

}  // namespace vaxo_server_plugins::github::gql::fragments
