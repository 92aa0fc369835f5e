#pragma once
// "/get_document": one Docs documents.get.
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/requests/documents.h"
#include "vaxo_server_plugins/google_docs/services/documents.h"

namespace vaxo_server_plugins::google_docs::helper {

// The document as documents.get answers it for {"documentId", "suggestionsViewMode"} (a null
// view mode is not sent: the API's default view). Throws the service's errors.
vaxo_core::Json get_document(const requests::GetDocumentRequest& request,
                             const services::GoogleDocsDocumentsService& service);

}  // namespace vaxo_server_plugins::google_docs::helper
