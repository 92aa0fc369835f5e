#include "vaxo_server_plugins/github/entities/user.h"

namespace vaxo_server_plugins::github::entities {

SimpleUser SimpleUser::from_dict(const Json& data) {
  SimpleUser user;
  assign_declared(user, data, "SimpleUser");
  return user;
}

Permissions Permissions::from_dict(const Json& data) {
  require_members(data, {"pull", "push", "admin"}, "Permissions");
  Permissions permissions;
  assign_declared(permissions, data, "Permissions");
  return permissions;
}

Collaborator Collaborator::from_dict(const Json& data) {
  Collaborator collaborator;
  assign_declared(static_cast<SimpleUser&>(collaborator), data, "Collaborator");
  if (auto it = data.find("permissions"); it != data.end()) collaborator.permissions = Permissions::from_dict(*it);
  if (auto it = data.find("role_name"); it != data.end()) collaborator.role_name = *it;
  return collaborator;
}

}  // namespace vaxo_server_plugins::github::entities
