/*
 * Registers the routes that create, list, read, change and delete the permissions of a Drive file
 * or folder. Three of them share a template that resolves the credential, builds a permission
 * service and returns the operation's JSON unchanged. Creating is written out because it needs a
 * second service, and listing because its answer is split into items and page meta. Services are
 * built anew for each request, and the handlers capture just the credential function and, in the
 * template, the operation.
 */
#include "vaxo_server_plugins/google_drive/routes/permissions.h"

#include <string>
#include <utility>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google_drive/routes/errors.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_drive/helper/permissions.h"
#include "vaxo_server_plugins/google_drive/requests/permissions.h"
#include "vaxo_server_plugins/google_drive/routes/doc.h"
#include "vaxo_server_plugins/google_drive/routes/page.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/google_drive/services/permissions.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::google_drive::routes {

namespace {

using handler::ExposedDefaultHeaders;
using services::GoogleDriveFileService;
using services::GoogleDrivePermissionsService;
using vaxo_core::Json;

// A route that answers one permission operation's result unchanged.
template <class Request>
vaxo_model::RouteHandlerPtr permission_route(const char* name, const char* summary,
                                             const google::GetAuthScheme& get_auth_scheme,
                                             Json (*operation)(const Request&, const GoogleDrivePermissionsService&)) {
  // The description is completed here, so callers pass the bare summary line and not the result of
  // handler_doc(), which would repeat the argument block.
  return vaxo_model::route(name, handler_doc(summary), {"request", "http_headers"},
                           drive_errors([get_auth_scheme, operation](const Request& request, const ExposedDefaultHeaders& http_headers) {
                             // The service is built from a temporary credential; both last until
                             // `operation` has returned, because they belong to the same full
                             // expression.
                             return operation(request, GoogleDrivePermissionsService(*get_auth_scheme(http_headers)));
                           }));
}

}  // namespace

GoogleDrivePermissionsRoutes::GoogleDrivePermissionsRoutes(const std::shared_ptr<handler::Router>& router,
                                                           const google::GetAuthScheme& get_auth_scheme) {
  router->post("/create_permission")(vaxo_model::route(
      "create_permission", handler_doc("Create a permission for a file or folder in Google Drive."),
      {"request", "http_headers"},
      drive_errors([get_auth_scheme](const requests::CreatePermissionRequest& request, const ExposedDefaultHeaders& http_headers) {
        // Resolved once and held in a local, so both services act for the same credential and it
        // stays available until the helper has finished.
        const auto credentials = get_auth_scheme(http_headers);
        // The file service reads the owner, whose e-mail domain decides the notification.
        const GoogleDrivePermissionsService permission_service(*credentials);
        const GoogleDriveFileService file_service(*credentials);
        return helper::create_permission(request, permission_service, file_service);
      })));
  router->post("/list_permissions")(vaxo_model::route(
      "list_permissions", handler_doc("List permissions for a file or folder in Google Drive."), {"request", "http_headers"},
      drive_errors([get_auth_scheme](const requests::ListPermissionRequest& request, const ExposedDefaultHeaders& http_headers) {
        // Takes the list under "permissions" as the data and builds the page meta from the same
        // answer. When that key is absent or null the caller gets an empty list, not an error.
        return page_answer(
            helper::list_permissions(request, GoogleDrivePermissionsService(*get_auth_scheme(http_headers))),
            "permissions");
      })));
  // The request model is not named here: the template deduces it from the signature of the helper,
  // so changing that signature changes what the route accepts.
  router->post("/get_permission")(
      permission_route("get_permission", "Get a specific permission for a file or folder in Google Drive.",
                       get_auth_scheme, &helper::get_permission));
  router->post("/update_permission")(permission_route("update_permission",
                                                      "Update a permission for a file or folder in Google Drive.",
                                                      get_auth_scheme, &helper::update_permission));
  // Uses the same path as reading and updating, so whatever JSON the helper returns for a deletion
  // becomes the data of the answer, with no special case for an empty one.
  router->post("/delete_permission")(permission_route("delete_permission",
                                                      "Delete a permission from a file or folder in Google Drive.",
                                                      get_auth_scheme, &helper::delete_permission));
}

}  // namespace vaxo_server_plugins::google_drive::routes
