#pragma once
// Changes a file's or folder's metadata, parents or content: Drive's files.update.
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_drive {
namespace requests {
struct UpdateFileRequest;
struct UpdateFolderRequest;
}
namespace services {
class GoogleDriveFileService;
}

namespace helper {

// files.update of "fileId". The body holds "name" and "description" when given and is not sent
// when it holds neither; with a file, its content goes up with its content type (resumable
// when `resumable` is set) and its file name is not used. Parameters: "addParents",
// "removeParents", "keepRevisionForever", "ocrLanguage", "useContentAsIndexableText",
// "supportsAllDrives", "includePermissionsForView", "includeLabels", "fields" "*". Answers the
// updated resource; throws Drive's errors.
vaxo_core::Json update_file(const requests::UpdateFileRequest& request,
                            const services::GoogleDriveFileService& service);

// files.update of a folder: as update_file without content and without "keepRevisionForever",
// "ocrLanguage" and "useContentAsIndexableText".
vaxo_core::Json update_folder(const requests::UpdateFolderRequest& request,
                              const services::GoogleDriveFileService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_drive
