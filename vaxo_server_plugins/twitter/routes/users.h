#pragma once
// Additional Twitter Routes: user lookup.
#include <memory>

#include "vaxo_server_plugins/twitter/routes/tweets.h"

namespace vaxo_server_plugins::twitter::routes {

extern const char* const GET_USERS_DOC;

// Registers POST "/get-users" (get_users).
class UserRoutes {
 public:
  UserRoutes(std::shared_ptr<handler::Router> router, GetTwitterClient get_auth_scheme);

  const std::shared_ptr<handler::Router> router;
  const GetTwitterClient get_auth_scheme;
};

}  // namespace vaxo_server_plugins::twitter::routes
