#include "vaxo_server_plugins/google_drive/helper/delete_file.h"

#include "vaxo_server_plugins/google_drive/helper/values.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_drive::helper {

vaxo_core::Json delete_file(const requests::DeleteFileRequest& request,
                            const services::GoogleDriveFileService& service) {
  vaxo_core::Json params = vaxo_core::Json::object();
  params["fileId"] = request.id;
  params["supportsAllDrives"] = detail::param(request.supports_all_drives);
  return service.delete_file(params);
}

}  // namespace vaxo_server_plugins::google_drive::helper
