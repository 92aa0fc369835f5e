#pragma once
// Body of POST "/remove_user".
#include <string>
#include <vector>

#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::github_copilot_analytics::requests {

// Request model for removing users from Copilot subscription.
struct RemoveUserRequest : handler::BaseRequestModel {
  std::vector<std::string> selected_usernames;

  VAXO_RECORD_DECL(RemoveUserRequest, handler::BaseRequestModel,
              "Request model for removing users from Copilot subscription.",
              VAXO_FIELD(selected_usernames, "Array of GitHub usernames to remove from Copilot subscription"));
};

}  // namespace vaxo_server_plugins::github_copilot_analytics::requests
