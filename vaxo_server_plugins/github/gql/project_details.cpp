#include "vaxo_server_plugins/github/gql/project_details.h"

#include "vaxo_server_plugins/github/gql/fragments/base.h"

namespace vaxo_server_plugins::github::gql::project_details {
namespace {

template <class Element>
Json connection_elements(const Json& data, const char* connection) {
  Json out = Json::array();
  const Json& nodes = fragments::member_or_null(fragments::object_or_empty(data, connection), "nodes");
  if (!is_set(nodes)) return out;
  if (!nodes.is_array()) throw std::invalid_argument(std::string("Member 'nodes' of '") + connection + "' must be a JSON array");
  for (const Json& node : nodes) {
    Json element = Element::field_map(node);
    if (!element.is_null()) out.push_back(std::move(element));
  }
  return out;
}

}  // namespace

Json GQLProjectDetails::field_map(const Json& data) {
  if (!is_set(data)) return nullptr;
  Json items = connection_elements<project::GQLProjectItemBasic>(data, "projectItems");
  Json projects = connection_elements<project::GQLProjectBasic>(data, "projectsV2");
  if (items.empty() && projects.empty()) return nullptr;
  Json map = vaxo_core::object_with_capacity(2);
  auto& obj = map.get_ref<Json::object_t&>();
  obj.emplace_back("project_items", std::move(items));
  obj.emplace_back("projects", std::move(projects));
  return map;
}

std::optional<GQLProjectDetails> GQLProjectDetails::from_dict(const Json& data) {
  Json map = field_map(data);
  if (map.is_null()) return std::nullopt;
  return vaxo_model::parse<GQLProjectDetails>(map);
}

}  // namespace vaxo_server_plugins::github::gql::project_details
