#pragma once
// "/update_document": the caller's Docs batch-update requests, sent in one documents.batchUpdate.
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/requests/documents.h"
#include "vaxo_server_plugins/google_docs/services/documents.h"

namespace vaxo_server_plugins::google_docs::helper {

// The batch-update answer for the body {"requests": the caller's list as sent (an empty one
// too), "writeControl" only when the request carries one}. Throws the service's errors.
vaxo_core::Json update_document(const requests::BatchUpdateDocumentRequest& request,
                                const services::GoogleDocsDocumentsService& service);

}  // namespace vaxo_server_plugins::google_docs::helper
