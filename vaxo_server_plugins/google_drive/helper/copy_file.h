#pragma once
// Copies a file: Drive's files.copy.
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_drive {
namespace requests {
struct CopyFileRequest;
}
namespace services {
class GoogleDriveFileService;
}

namespace helper {

// files.copy of "fileId". The body holds "name", "description" and "parents" ([parent_folder_id])
// when given and is not sent when empty. Parameters: "keepRevisionForever",
// "ignoreDefaultVisibility", "ocrLanguage", "supportsAllDrives", "includePermissionsForView",
// "includeLabels", "fields" "*". Answers the copy's resource; throws Drive's errors.
vaxo_core::Json copy_file(const requests::CopyFileRequest& request, const services::GoogleDriveFileService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_drive
