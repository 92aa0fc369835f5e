#pragma once
// The GitHub Projects context of one issue or pull request: the project items that place it on
// projects and the projects it belongs to. Its JSON form is also stored in the host cache by the
// search jobs and read back by the constructor, so its keys are a stored format.
#include "vaxo_server_plugins/github/gql/project.h"

namespace vaxo_server_plugins::github::gql::project_details {

using Json = vaxo_core::Json;

struct GQLProjectDetails : ::vaxo_server_plugins::github::GithubRecord {
  std::vector<project::GQLProjectItemBasic> project_items;
  std::vector<project::GQLProjectBasic> projects;
  VAXO_RECORD_DECL(GQLProjectDetails, vaxo_model::Record,
              "Container for project-related data that can be used by GitHub entities.",
              VAXO_FIELD(project_items, "The project items of the project").default_value({}),
              VAXO_FIELD(projects, "The projects of the project").default_value({}));
  friend bool operator==(const GQLProjectDetails&, const GQLProjectDetails&) = default;

  // The field map read from a whole issue or pull-request node: projectItems.nodes and
  // projectsV2.nodes (absent connections or nodes, null nodes: no elements; elements not set are
  // skipped). Null when the node is not set or yields neither an item nor a project. Throws
  // std::invalid_argument for a connection present with null or a value of another shape.
  static Json field_map(const Json& data);
  // The record of field_map, or null.
  static std::optional<GQLProjectDetails> from_dict(const Json& data);
  // Rebuilds a record from its JSON form (as dumped, or read back from the cache).
  static GQLProjectDetails from_json(const Json& data) { return vaxo_model::parse<GQLProjectDetails>(data); }
  Json to_json() const { return vaxo_model::dump(*this); }
};

}  // namespace vaxo_server_plugins::github::gql::project_details
