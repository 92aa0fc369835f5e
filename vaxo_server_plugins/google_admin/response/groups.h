#pragma once
// One group of the Google Workspace directory as the group listing route answers it. The record
// documents the answer's schema only: the route passes Google's group resources on unchanged,
// and the answer envelope turns their camelCase keys into these snake_case names.
#include <string>
#include <vector>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::google_admin::response {

struct Group : vaxo_model::Record {
  std::string id;
  std::string email;
  std::string name;
  std::string description;
  bool admin_created = false;
  std::string direct_members_count;
  std::string kind;
  std::string etag;
  std::vector<std::string> aliases;
  std::vector<std::string> non_editable_aliases;

  VAXO_RECORD_DECL(Group, vaxo_model::Record, "Google Admin SDK Group Response.",
              VAXO_FIELD(id, "The ID of the group.").required(),
              VAXO_FIELD(email, "The email of the group.").required(),
              VAXO_FIELD(name, "The name of the group.").required(),
              VAXO_FIELD(description, "The description of the group.").required(),
              VAXO_FIELD(admin_created,
                         "Whether the group was created by an admin. If false, the group was created by a user.")
                  .required(),
              VAXO_FIELD(direct_members_count,
                         "The number of direct members in the group. If a group is a member (child) of this group "
                         "(the parent), members of the child group are not counted in the this property.")
                  .required(),
              VAXO_FIELD(kind, "The type of the API resource.").required(),
              VAXO_FIELD(etag, "ETag of the resource.").required(),
              VAXO_FIELD(aliases, "The list of a group's alias email addresses.")
                  .default_value(std::vector<std::string>{}),
              VAXO_FIELD(non_editable_aliases, "List of non-editable aliases for the group.")
                  .default_value(std::vector<std::string>{}));
};

}  // namespace vaxo_server_plugins::google_admin::response
