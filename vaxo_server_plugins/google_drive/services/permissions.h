#pragma once
// Drive's permissions collection (permissions.get, list, create, update, delete) for one user.
// Parameter maps and answers as in services/files.h: "fileId" and "permissionId" go into the
// path as encoded segments, "body" is the JSON request body (the permission resource), every
// other non-null entry ("fields", "supportsAllDrives", "sendNotificationEmail", ...) a query
// parameter in map order. Drive's answer comes back unchanged; nothing is caught or retried.
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_drive/services/base.h"

namespace vaxo_server_plugins::google_drive::services {

class GoogleDrivePermissionsService : public GoogleDriveServiceBase {
 public:
  // Builds the Drive client; sends nothing.
  explicit GoogleDrivePermissionsService(const google::auth::GoogleCredentials& credentials);

  // permissions.get: GET /files/{fileId}/permissions/{permissionId}.
  vaxo_core::Json get_permission(const vaxo_core::Json& params) const;
  // permissions.list: GET /files/{fileId}/permissions; one page ("permissions" and, while more
  // follow, "nextPageToken").
  vaxo_core::Json list_permissions(const vaxo_core::Json& params) const;
  // permissions.create: POST /files/{fileId}/permissions with "body".
  vaxo_core::Json create_permission(const vaxo_core::Json& params) const;
  // permissions.update: PATCH /files/{fileId}/permissions/{permissionId} with "body".
  vaxo_core::Json update_permission(const vaxo_core::Json& params) const;
  // permissions.delete: DELETE /files/{fileId}/permissions/{permissionId}. Drive answers 204
  // with no body; that is {} here.
  vaxo_core::Json delete_permission(const vaxo_core::Json& params) const;
};

}  // namespace vaxo_server_plugins::google_drive::services
