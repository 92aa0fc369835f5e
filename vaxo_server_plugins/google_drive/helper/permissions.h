#pragma once
// Sharing a Drive file or folder, and reading, changing and removing its permissions: the
// permission requests turned into Drive's permission calls.
//
// Every call asks for every field ("fields" "*") but delete, which asks for none; null record
// fields are not sent, false ones are. Drive's answers come back unchanged and its errors pass
// through.
#include <optional>
#include <string>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_drive {
namespace requests {
struct CreatePermissionRequest;
struct ListPermissionRequest;
struct GetPermissionRequest;
struct UpdatePermissionRequest;
struct DeletePermissionRequest;
}  // namespace requests
namespace services {
class GoogleDriveFileService;
class GoogleDrivePermissionsService;
}  // namespace services

namespace helper {

// Shares the item. The permission body holds "role", "type", the grantee ("emailAddress" for a
// user or group, "domain" for a domain, none for anyone), "allowFileDiscovery" when given
// (false included), "view" and "expirationTime" when not empty. Before the create it reads the
// item's first owner (files.get "fields" "owners", every kind of grant) for the notification rule
// (get_send_notification_email). Throws vaxo_core::ValueError("Field email_address is required when
// type is not 'anyone'") before any Drive call for a grant other than anyone without an address,
// std::out_of_range when the owner lookup answers no owner's "emailAddress" (nothing is shared),
// and Drive's errors.
vaxo_core::Json create_permission(const requests::CreatePermissionRequest& request,
                                  const services::GoogleDrivePermissionsService& permission_service,
                                  const services::GoogleDriveFileService& file_service);

// The value sent as "sendNotificationEmail", by the kind of grant and the e-mail domains (the
// text after the one "@"; an address without exactly one "@" has none) of the owner and of
// `email_address`, compared exactly (letter case counts, two missing domains are equal):
//   anyone, domain                      false
//   user, group in another domain       true, whatever the request says
//   user, group in the owner's domain   the request's send_notification_email (null: not sent)
std::optional<bool> get_send_notification_email(const requests::CreatePermissionRequest& request,
                                                const std::string& file_owner_email);

// One page of the item's permissions ("nextPageToken" while more follow).
vaxo_core::Json list_permissions(const requests::ListPermissionRequest& request,
                                 const services::GoogleDrivePermissionsService& service);

vaxo_core::Json get_permission(const requests::GetPermissionRequest& request,
                               const services::GoogleDrivePermissionsService& service);

// Changes the permission. "body" is always sent: "role" when given, "expirationTime" when not
// empty, else {}.
vaxo_core::Json update_permission(const requests::UpdatePermissionRequest& request,
                                  const services::GoogleDrivePermissionsService& service);

// Removes the permission; Drive's empty answer ({}).
vaxo_core::Json delete_permission(const requests::DeletePermissionRequest& request,
                                  const services::GoogleDrivePermissionsService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_drive
