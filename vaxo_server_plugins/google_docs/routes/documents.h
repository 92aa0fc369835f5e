#pragma once
// The Docs plug-in's document routes, in registration order (each also the MCP tool
// "google_docs_<handler>"):
//   POST /get_document               get_document
//   POST /list_documents             list_documents
//   POST /create_document            create_document
//   POST /update_document            update_document
//   POST /copy_content               copy_content
//   POST /update_document_markdown   update_document_markdown
// Each request gets its credential from the route set's credential function, builds its own
// Google services from it and calls one operation of helper/.
#include <memory>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_docs::routes {

// Google Docs Document Route.
class GoogleDocsDocumentsRoutes {
 public:
  // Initialize the Google Docs Document Route: registers the six routes on `router`.
  GoogleDocsDocumentsRoutes(const std::shared_ptr<handler::Router>& router, google::GetAuthScheme get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_docs::routes
