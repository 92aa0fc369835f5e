#include "vaxo_server_plugins/google_drive/helper/get_file.h"

#include "vaxo_server_plugins/google_drive/helper/values.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_drive::helper {

vaxo_core::Json get_file(const requests::GetFileRequest& request, const services::GoogleDriveFileService& service) {
  using detail::param;
  vaxo_core::Json params = vaxo_core::Json::object();
  params["fileId"] = request.id;
  params["supportsAllDrives"] = param(request.supports_all_drives);
  params["includePermissionsForView"] = param(request.include_permissions_for_view);
  params["includeLabels"] = param(request.include_labels);
  params["fields"] = "*";
  return service.get_file(params);
}

}  // namespace vaxo_server_plugins::google_drive::helper
