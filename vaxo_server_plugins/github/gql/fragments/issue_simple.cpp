#include "vaxo_server_plugins/github/gql/fragments/issue_simple.h"

namespace vaxo_server_plugins::github::gql::fragments {

Json GQLIssueSimple::mapping(const Json& data) {
  Json map = vaxo_core::object_with_capacity(5);
  auto& obj = map.get_ref<Json::object_t&>();
  const Json& parent = member_or_null(data, "parent");
  const bool has_parent = is_set(parent);
  obj.emplace_back("id", member_or_null(data, "id"));
  obj.emplace_back("title", member_or_null(data, "title"));
  obj.emplace_back("parent_url", has_parent ? member_or_null(parent, "url") : Json(nullptr));
  obj.emplace_back("parent_number", has_parent ? member_or_null(parent, "number") : Json(nullptr));
  obj.emplace_back("project_details", project_details::GQLProjectDetails::field_map(data));
  return map;
}

}  // namespace vaxo_server_plugins::github::gql::fragments
