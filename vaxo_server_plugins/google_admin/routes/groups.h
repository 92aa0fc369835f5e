#pragma once
// The directory-groups plug-in's route:
//   POST /list_groups   list_groups   (MCP tool "google_admin_list_groups")
#include <memory>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_admin::routes {

// Google Admin Groups Route.
class GoogleAdminGroupsRoutes {
 public:
  // Registers the route on `router`; each request's credential comes from `get_auth_scheme`.
  GoogleAdminGroupsRoutes(const std::shared_ptr<handler::Router>& router, google::GetAuthScheme get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_admin::routes
