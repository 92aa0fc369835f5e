#include "vaxo_server_plugins/github/gql/fragments/label.h"

namespace vaxo_server_plugins::github::gql::fragments {

Json GQLLabel::mapping(const Json& data) {
  Json map = vaxo_core::object_with_capacity(5);
  auto& obj = map.get_ref<Json::object_t&>();
  obj.emplace_back("id", member_or_null(data, "id"));
  obj.emplace_back("name", member_or_null(data, "name"));
  obj.emplace_back("color", member_or_null(data, "color"));
  obj.emplace_back("description", member_or_null(data, "description"));
  auto it = data.find("isDefault");
  obj.emplace_back("is_default", it == data.end() ? Json(false) : *it);
  return map;
}

}  // namespace vaxo_server_plugins::github::gql::fragments
