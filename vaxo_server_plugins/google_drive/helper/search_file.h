#pragma once
// Carries out a file search: one page of Drive's files.list.
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_drive {
namespace requests {
struct SearchFileRequest;
}
namespace services {
class GoogleDriveFileService;
}

namespace helper {

// files.list with, in this order, "pageSize", "pageToken", "q", "orderBy", "corpora" (the
// enumeration's text), "driveId", "includeItemsFromAllDrives", "spaces",
// "includePermissionsForView", "supportsAllDrives", "includeLabels" from the record (absent
// fields are not sent) and "fields" "*". Answers Drive's page unchanged; throws Drive's errors.
vaxo_core::Json search_files(const requests::SearchFileRequest& request,
                             const services::GoogleDriveFileService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_drive
