#pragma once
// "/create_document": a new Google document, moved into a folder when one is named.
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/requests/documents.h"
#include "vaxo_server_plugins/google_docs/services/documents.h"

namespace vaxo_server_plugins::google_drive::services {
class GoogleDriveFileService;
}

namespace vaxo_server_plugins::google_docs::helper {

// Drive's alias of the user's root folder, where documents.create puts every new document.
inline constexpr const char* ROOT_FOLDER_ID = "root";

// documents.create with {"title"}; then, when `folder_parent_id` is a non-empty text, one
// Drive files.update of the new document with "addParents" = that id and "removeParents" =
// ROOT_FOLDER_ID (no body). Answers documents.create's answer. Throws the services' errors; a
// failed move leaves the new document in the root folder.
vaxo_core::Json create_document(const requests::CreateDocumentRequest& request,
                                const services::GoogleDocsDocumentsService& documents_service,
                                const google_drive::services::GoogleDriveFileService& file_service);

}  // namespace vaxo_server_plugins::google_docs::helper
