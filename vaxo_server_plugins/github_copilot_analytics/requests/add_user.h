#pragma once
// Body of POST "/add_user".
#include <string>
#include <vector>

#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::github_copilot_analytics::requests {

// Request model for adding users to Copilot subscription.
struct AddUserRequest : handler::BaseRequestModel {
  std::vector<std::string> selected_usernames;

  VAXO_RECORD_DECL(AddUserRequest, handler::BaseRequestModel, "Request model for adding users to Copilot subscription.",
              VAXO_FIELD(selected_usernames, "Array of GitHub usernames to add to Copilot subscription"));
};

}  // namespace vaxo_server_plugins::github_copilot_analytics::requests
