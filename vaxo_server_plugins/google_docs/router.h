#pragma once
// The Docs plug-in's route set: the credential of each request comes from the caller's
// "google_docs" integration (or the plug-in's default credential for a master key; see
// google/router.h). The base's "/userinfo" is not registered.
//
// Routes (_init_routes), in registration order:
//   POST /get_document, /list_documents, /create_document, /update_document, /copy_content,
//        /update_document_markdown   (routes/documents.h)
//   POST /list_comments, /summarize_comments   (routes/comments.h)
#include <string>

#include "vaxo_server_plugins/google/router.h"

namespace vaxo_server_plugins::google_docs {

// Google Docs API Routes.
class GoogleDocsApiRoutes : public google::GoogleApiRoutes {
 public:
  using google::GoogleApiRoutes::GoogleApiRoutes;

  // "google_docs".
  std::string integration_name() const override;

 protected:
  // Initialize routes for Google Docs API: the document routes, then the comment routes.
  void _init_routes() override;
};

}  // namespace vaxo_server_plugins::google_docs
