#include "vaxo_server_plugins/github/gql/fragments/repository.h"

#include <stdexcept>

namespace vaxo_server_plugins::github::gql::fragments {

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
