#pragma once
// Google Drive Permissions Routes, all POST with JSON bodies (handler = MCP tool
// "google_drive_<handler>"), in registration order:
//   /create_permission   create_permission   the created permission
//   /list_permissions    list_permissions    one page; meta has_next, forwards_cursor
//   /get_permission      get_permission      the permission
//   /update_permission   update_permission   the updated permission
//   /delete_permission   delete_permission   Drive's empty answer ({})
// Each request gets its credential from `get_auth_scheme` and services built for it alone;
// nothing is caught.
#include <memory>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_drive::routes {

// Google Drive Permissions Route.
class GoogleDrivePermissionsRoutes {
 public:
  // Initialize Google Drive permissions routes: registers the five routes on `router`.
  GoogleDrivePermissionsRoutes(const std::shared_ptr<handler::Router>& router,
                               const google::GetAuthScheme& get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_drive::routes
