// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/google_drive/requests/download.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/requests/permissions.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::DownloadFileRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::ConvertMarkdownRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::SearchFileRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::GetFileRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::CreateFileRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::CreateFolderRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::UpdateFileRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::UpdateFolderRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::DeleteFileRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::CopyFileRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::GetFolderTotalFileByTypeSummaryRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::GetAllFilesTotalByTypeSummaryRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::BasePermissionRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::CreatePermissionRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::ListPermissionRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::GetPermissionRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::UpdatePermissionRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_drive::requests::DeletePermissionRequest)
