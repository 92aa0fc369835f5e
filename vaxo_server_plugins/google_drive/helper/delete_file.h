#pragma once
// Deletes a file or folder for good: Drive's files.delete.
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_drive {
namespace requests {
struct DeleteFileRequest;
}
namespace services {
class GoogleDriveFileService;
}

namespace helper {

// files.delete with "fileId" and "supportsAllDrives" only. Answers {} (Drive's empty answer);
// throws Drive's errors.
vaxo_core::Json delete_file(const requests::DeleteFileRequest& request,
                            const services::GoogleDriveFileService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_drive
