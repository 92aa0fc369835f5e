#pragma once
// Uploads a new file or creates a folder: Drive's files.create.
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_drive {
namespace requests {
struct CreateFileRequest;
struct CreateFolderRequest;
}
namespace services {
class GoogleDriveFileService;
}

namespace helper {

// files.create of the uploaded file. The body is {"name": the upload's file name as sent,
// "parents": [parent_folder_id] when given, "description" when given}; the content goes with
// the upload's content type (none: application/octet-stream), resumable when `resumeable` is
// set. Parameters: "keepRevisionForever", "ignoreDefaultVisibility", "ocrLanguage",
// "useContentAsIndexableText", "supportsAllDrives", "includePermissionsForView",
// "includeLabels", "fields" "*". Answers the new file's resource; throws Drive's errors.
vaxo_core::Json create_file(const requests::CreateFileRequest& request,
                            const services::GoogleDriveFileService& service);

// files.create of a folder: body {"name", "mimeType": the folder type, "parents" when given,
// "description" when given}, parameters "supportsAllDrives", "includePermissionsForView",
// "includeLabels", "fields" "*". Answers the new folder's resource.
vaxo_core::Json create_folder(const requests::CreateFolderRequest& request,
                              const services::GoogleDriveFileService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_drive
