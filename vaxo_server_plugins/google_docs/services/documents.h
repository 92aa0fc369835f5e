#pragma once
// The Docs API v1 documents resource for one user's credential.
//
//   GoogleDocsDocumentsService docs(*credentials);
//   Json doc = docs.get_document({{"documentId", id}, {"suggestionsViewMode", nullptr}});
//   Json reply = docs.batch_update_document({{"documentId", id}, {"body", {{"requests", requests}}}});
//
// Every operation drops the top-level null entries of `params` (filter_none_params), sends
// "body" as the JSON request body and "documentId" as one percent-encoded path segment, every
// other entry as a query parameter under its own name, and answers Google's decoded JSON
// unchanged. Nothing is caught or retried beyond the client's one refresh on 401: Google's
// refusal is google::GoogleApiError, a transport failure vaxo_http::HttpError; a missing or
// non-text "documentId" is std::invalid_argument, before anything is sent.
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_docs/services/base.h"

namespace vaxo_server_plugins::google_docs::services {

class GoogleDocsDocumentsService : public GoogleDocsServiceBase {
 public:
  // Builds the client (see GoogleDocsServiceBase); makes no call.
  explicit GoogleDocsDocumentsService(const google::auth::GoogleCredentials& credentials);

  // documents.create: POST /v1/documents with `body` (the new document, e.g. {"title": ...}).
  // The created document; its "documentId" names it.
  vaxo_core::Json create_document(const vaxo_core::Json& params) const;
  // documents.get: GET /v1/documents/{documentId} (e.g. with "suggestionsViewMode"). The
  // document's metadata and content.
  vaxo_core::Json get_document(const vaxo_core::Json& params) const;
  // documents.batchUpdate: POST /v1/documents/{documentId}:batchUpdate with `body` holding
  // "requests" (and "writeControl"). The answer's "replies" hold one reply per request, in order.
  vaxo_core::Json batch_update_document(const vaxo_core::Json& params) const;
};

}  // namespace vaxo_server_plugins::google_docs::services
