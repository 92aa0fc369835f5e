#include "vaxo_server_plugins/google_docs/helper/create_document.h"

#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_docs::helper {

using vaxo_core::Json;

Json create_document(const requests::CreateDocumentRequest& request,
                     const services::GoogleDocsDocumentsService& documents_service,
                     const google_drive::services::GoogleDriveFileService& file_service) {
  Json document = documents_service.create_document(Json{{"body", {{"title", request.title}}}});
  if (request.folder_parent_id && !request.folder_parent_id->empty()) {
    Json move = Json::object();
    move["fileId"] = document.at("documentId");
    move["addParents"] = *request.folder_parent_id;
    move["removeParents"] = ROOT_FOLDER_ID;
    file_service.update_file(move);
  }
  return document;
}

}  // namespace vaxo_server_plugins::google_docs::helper
