#include "vaxo_server_plugins/google_drive/helper/permissions.h"

#include <stdexcept>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/common/email.h"
#include "vaxo_server_plugins/google_drive/requests/permissions.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/google_drive/services/permissions.h"

namespace vaxo_server_plugins::google_drive::helper {
namespace {

using requests::TypeEnum;
using vaxo_core::Json;

constexpr const char* kAllFields = "*";

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The e-mail address of the item's first owner, asked for alone ("fields" "owners").
std::string get_file_owner_email(const services::GoogleDriveFileService& file_service, const std::string& file_id) {
  const Json file = file_service.get_file(Json{{"fileId", file_id}, {"fields", "owners"}});
  if (file.is_object()) {
    auto owners = file.find("owners");
    if (owners != file.end() && owners->is_array() && !owners->empty() && owners->front().is_object()) {
      auto email = owners->front().find("emailAddress");
      if (email != owners->front().end() && email->is_string()) return email->get<std::string>();
    }
  }
  throw std::out_of_range("Drive answered no owner's emailAddress for file " + file_id);
}

}  // namespace

std::optional<bool> get_send_notification_email(const requests::CreatePermissionRequest& request,
                                                const std::string& file_owner_email) {
  if (request.type == TypeEnum::ANYONE || request.type == TypeEnum::DOMAIN) return false;
  const auto owner_domain = common::extract_domain_from_an_email_address(file_owner_email);
  const auto share_destination_domain =
      common::extract_domain_from_an_email_address(request.email_address.value_or(""));
  if (owner_domain != share_destination_domain) return true;
  return request.send_notification_email;
}

Json create_permission(const requests::CreatePermissionRequest& request,
                       const services::GoogleDrivePermissionsService& permission_service,
                       const services::GoogleDriveFileService& file_service) {
  if (request.type != TypeEnum::ANYONE && !non_empty(request.email_address)) {
    throw vaxo_core::ValueError("Field email_address is required when type is not 'anyone'");
  }
  const char* email_address_key = nullptr;
  if (request.type == TypeEnum::USER || request.type == TypeEnum::GROUP) email_address_key = "emailAddress";
  if (request.type == TypeEnum::DOMAIN) email_address_key = "domain";

  Json permission_metadata = {{"role", std::string(vaxo_model::enum_text(request.role))},
                              {"type", std::string(vaxo_model::enum_text(request.type))}};
  if (email_address_key != nullptr) permission_metadata[email_address_key] = *request.email_address;
  if (request.allow_file_discovery) permission_metadata["allowFileDiscovery"] = *request.allow_file_discovery;
  if (non_empty(request.view)) permission_metadata["view"] = *request.view;
  if (non_empty(request.expiration_time)) permission_metadata["expirationTime"] = *request.expiration_time;

  const std::string file_owner_email = get_file_owner_email(file_service, request.file_id);

  const Json params = {{"fileId", request.file_id},
                       {"body", std::move(permission_metadata)},
                       {"emailMessage", or_null(request.email_message)},
                       {"moveToNewOwnersRoot", or_null(request.move_to_new_owners_root)},
                       {"sendNotificationEmail", or_null(get_send_notification_email(request, file_owner_email))},
                       {"supportsAllDrives", or_null(request.supports_all_drives)},
                       {"transferOwnership", or_null(request.transfer_ownership)},
                       {"useDomainAdminAccess", or_null(request.use_domain_admin_access)},
                       {"fields", kAllFields}};
  return permission_service.create_permission(params);
}

Json list_permissions(const requests::ListPermissionRequest& request,
                      const services::GoogleDrivePermissionsService& service) {
  return service.list_permissions(Json{{"fileId", request.file_id},
                                       {"includePermissionsForView", or_null(request.include_permissions_for_view)},
                                       {"pageSize", or_null(request.page_size)},
                                       {"pageToken", or_null(request.page_token)},
                                       {"supportsAllDrives", or_null(request.supports_all_drives)},
                                       {"useDomainAdminAccess", or_null(request.use_domain_admin_access)},
                                       {"fields", kAllFields}});
}

Json get_permission(const requests::GetPermissionRequest& request,
                    const services::GoogleDrivePermissionsService& service) {
  return service.get_permission(Json{{"fileId", request.file_id},
                                     {"permissionId", request.permission_id},
                                     {"supportsAllDrives", or_null(request.supports_all_drives)},
                                     {"useDomainAdminAccess", or_null(request.use_domain_admin_access)},
                                     {"fields", kAllFields}});
}

Json update_permission(const requests::UpdatePermissionRequest& request,
                       const services::GoogleDrivePermissionsService& service) {
  Json permission_metadata = Json::object();
  if (request.role) permission_metadata["role"] = std::string(vaxo_model::enum_text(*request.role));
  if (non_empty(request.expiration_time)) permission_metadata["expirationTime"] = *request.expiration_time;
  return service.update_permission(Json{{"fileId", request.file_id},
                                        {"permissionId", request.permission_id},
                                        {"body", std::move(permission_metadata)},
                                        {"removeExpiration", or_null(request.remove_expiration)},
                                        {"supportsAllDrives", or_null(request.supports_all_drives)},
                                        {"transferOwnership", or_null(request.transfer_ownership)},
                                        {"useDomainAdminAccess", or_null(request.use_domain_admin_access)},
                                        {"enforceExpensiveAccess", or_null(request.enforce_expensive_access)},
                                        {"fields", kAllFields}});
}

Json delete_permission(const requests::DeletePermissionRequest& request,
                       const services::GoogleDrivePermissionsService& service) {
  return service.delete_permission(Json{{"fileId", request.file_id},
                                        {"permissionId", request.permission_id},
                                        {"supportsAllDrives", or_null(request.supports_all_drives)},
                                        {"useDomainAdminAccess", or_null(request.use_domain_admin_access)},
                                        {"enforceExpensiveAccess", or_null(request.enforce_expensive_access)}});
}

}  // namespace vaxo_server_plugins::google_drive::helper
