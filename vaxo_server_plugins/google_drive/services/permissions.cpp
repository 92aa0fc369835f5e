#include "vaxo_server_plugins/google_drive/services/permissions.h"

#include <optional>
#include <string>
#include <utility>

namespace vaxo_server_plugins::google_drive::services {
namespace {

using vaxo_core::Json;

// The filtered parameters split into the path of the permission (with its id when `with_id`),
// the JSON body ("body") and the query (every other entry).
struct PermissionCall {
  std::string path;
  Json query;
  std::optional<Json> body;
};

PermissionCall split_permission_call(const Json& params, bool with_id) {
  PermissionCall call;
  call.query = GoogleDriveServiceBase::filter_none_params(params);
  call.path = "/files/" + required_path_segment(call.query, "fileId") + "/permissions";
  if (with_id) call.path += "/" + required_path_segment(call.query, "permissionId");
  call.query.erase("fileId");
  call.query.erase("permissionId");
  if (auto it = call.query.find("body"); it != call.query.end()) {
    call.body = std::move(*it);
    call.query.erase("body");
  }
  return call;
}

}  // namespace

GoogleDrivePermissionsService::GoogleDrivePermissionsService(const google::auth::GoogleCredentials& credentials)
    : GoogleDriveServiceBase(credentials) {}

Json GoogleDrivePermissionsService::get_permission(const Json& params) const {
  const PermissionCall call = split_permission_call(params, true);
  return service.call("GET", call.path, call.query);
}

Json GoogleDrivePermissionsService::list_permissions(const Json& params) const {
  const PermissionCall call = split_permission_call(params, false);
  return service.call("GET", call.path, call.query);
}

Json GoogleDrivePermissionsService::create_permission(const Json& params) const {
  const PermissionCall call = split_permission_call(params, false);
  return service.call("POST", call.path, call.query, call.body);
}

Json GoogleDrivePermissionsService::update_permission(const Json& params) const {
  const PermissionCall call = split_permission_call(params, true);
  return service.call("PATCH", call.path, call.query, call.body);
}

Json GoogleDrivePermissionsService::delete_permission(const Json& params) const {
  const PermissionCall call = split_permission_call(params, true);
  Json answer = service.call("DELETE", call.path, call.query);
  return answer.is_null() ? Json::object() : answer;
}

}  // namespace vaxo_server_plugins::google_drive::services
