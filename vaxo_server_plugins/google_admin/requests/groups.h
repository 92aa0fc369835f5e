#pragma once
// Body of POST "/list_groups".
#include <optional>
#include <string>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::google_admin::requests {

// The e-mail is passed to Google as it is (no check of form or domain; "" passes).
struct ListGroupsRequest : handler::BaseRequestModel {
  std::string email;
  std::optional<std::string> cursor;

  VAXO_RECORD_DECL(ListGroupsRequest, handler::BaseRequestModel, "List groups request model.",
              VAXO_FIELD(email, "Email of the user to list groups for").required(),
              VAXO_FIELD(cursor, "Cursor for pagination"));
};

}  // namespace vaxo_server_plugins::google_admin::requests
