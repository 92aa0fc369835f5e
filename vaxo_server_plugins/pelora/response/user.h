#pragma once
// The Pelora account's profile as POST "/userinfo" answers it. Keys the records do not declare
// are dropped at every level; texts must be JSON strings.
#include <optional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::pelora::response {

struct Employee : vaxo_model::Record {
  std::string id;
  std::string name;

  VAXO_RECORD_DECL(Employee, vaxo_model::Record, "Pelora employee response.",
              VAXO_FIELD(id, "The ID of the employee.").required(),
              VAXO_FIELD(name, "The name of the employee.").required());
};

struct Role : vaxo_model::Record {
  std::string id;
  std::string name;
  bool active = false;

  VAXO_RECORD_DECL(Role, vaxo_model::Record, "Pelora role response.", VAXO_FIELD(id, "The ID of the role.").required(),
              VAXO_FIELD(name, "The name of the role.").required(),
              VAXO_FIELD(active, "Whether the role is active.").required());
};

struct UserInfo : vaxo_model::Record {
  std::string id;
  std::string email;
  std::string username;
  std::optional<Employee> employee;
  std::vector<Role> roles;

  VAXO_RECORD_DECL(UserInfo, vaxo_model::Record, "Pelora user response.", VAXO_FIELD(id, "The ID of the user.").required(),
              VAXO_FIELD(email, "The email of the user.").required(),
              VAXO_FIELD(username, "The name of the user.").required(),
              VAXO_FIELD(employee, "The employee of the user."),
              VAXO_FIELD(roles, "The role of the user.").required());
};

}  // namespace vaxo_server_plugins::pelora::response
