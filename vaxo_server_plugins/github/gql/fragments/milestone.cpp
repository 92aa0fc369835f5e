#include "vaxo_server_plugins/github/gql/fragments/milestone.h"

namespace vaxo_server_plugins::github::gql::fragments {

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

}  // namespace vaxo_server_plugins::github::gql::fragments
