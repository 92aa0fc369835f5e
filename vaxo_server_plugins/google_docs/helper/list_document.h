#pragma once
// "/list_documents": the user's Google documents and .docx files, from Drive's files.list.
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/requests/documents.h"

namespace vaxo_server_plugins::google_drive::services {
class GoogleDriveFileService;
}

namespace vaxo_server_plugins::google_docs::helper {

// mimeType='<Google Docs>' or mimeType='<DOCX>': the Drive search of the listed file types.
const std::string& documents_mime_condition();

// One files.list page with "q" = the MIME condition, or "(" condition ") and (" query ")" for a
// non-empty query (the caller's text unchanged), "fields" "*", then "pageSize", "pageToken" and
// "orderBy" when given. Drive's answer unchanged. Throws the service's errors.
vaxo_core::Json list_documents(const requests::GetListDocumentsRequest& request,
                               const google_drive::services::GoogleDriveFileService& service);

}  // namespace vaxo_server_plugins::google_docs::helper
