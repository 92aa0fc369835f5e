#include "vaxo_server_plugins/google_docs/router.h"

#include "vaxo_server_plugins/google_docs/constant.h"
#include "vaxo_server_plugins/google_docs/routes/comments.h"
#include "vaxo_server_plugins/google_docs/routes/documents.h"

namespace vaxo_server_plugins::google_docs {

std::string GoogleDocsApiRoutes::integration_name() const { return kGoogleDocsPluginName; }

void GoogleDocsApiRoutes::_init_routes() {
  routes::GoogleDocsDocumentsRoutes(router, auth_scheme_function());
  routes::GoogleDocsCommentsRoutes(router, auth_scheme_function());
}

}  // namespace vaxo_server_plugins::google_docs
