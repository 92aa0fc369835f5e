#pragma once
// Reads one file's metadata: Drive's files.get.
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_drive {
namespace requests {
struct GetFileRequest;
}
namespace services {
class GoogleDriveFileService;
}

namespace helper {

// files.get with "fileId", "supportsAllDrives", "includePermissionsForView", "includeLabels"
// and "fields" "*". Answers the file resource unchanged; throws Drive's errors.
vaxo_core::Json get_file(const requests::GetFileRequest& request, const services::GoogleDriveFileService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_drive
