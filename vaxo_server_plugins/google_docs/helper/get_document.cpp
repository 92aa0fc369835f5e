#include "vaxo_server_plugins/google_docs/helper/get_document.h"

namespace vaxo_server_plugins::google_docs::helper {

using vaxo_core::Json;

Json get_document(const requests::GetDocumentRequest& request, const services::GoogleDocsDocumentsService& service) {
  Json params = Json::object();
  params["documentId"] = request.document_id;
  params["suggestionsViewMode"] = request.suggestions_view_mode ? Json(*request.suggestions_view_mode) : Json();
  return service.get_document(params);
}

}  // namespace vaxo_server_plugins::google_docs::helper
