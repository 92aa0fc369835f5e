#include "vaxo_server_plugins/github/gql/fragments/label.h"
#include "vaxo_server_plugins/github/gql/fragments/milestone.h"
#include "vaxo_server_plugins/github/gql/fragments/repository.h"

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

Json GQLMilestone::mapping(const Json& data) {
  Json map = vaxo_core::object_with_capacity(10);
  auto& obj = map.get_ref<Json::object_t&>();
  for (const char* key : {"id", "number", "title", "description", "closed", "state"})
    obj.emplace_back(key, member_or_null(data, key));
  put_date(map, data, "createdAt", "created_at");
  put_date(map, data, "updatedAt", "updated_at");
  put_date(map, data, "closedAt", "closed_at");
  put_date(map, data, "dueOn", "due_on");
  return map;
}

Json GQLRepository::mapping(const Json& data) {
  Json map = vaxo_core::object_with_capacity(2);
  auto& obj = map.get_ref<Json::object_t&>();
  obj.emplace_back("name", member_or_null(data, "name"));
  const Json& owner = member_or_null(data, "owner");
  if (!owner.is_object()) throw std::invalid_argument("A repository node needs an 'owner' object");
  obj.emplace_back("owner", member_or_null(owner, "login"));
  return map;
}

}  // namespace vaxo_server_plugins::github::gql::fragments
