#pragma once
// The Docs plug-in's comment routes, in registration order (each also the MCP tool
// "google_docs_<handler>"):
//   POST /list_comments        list_comments        one page of comments; meta {"has_next", "forwards_cursor"}
//   POST /summarize_comments   summarize_comments   the comment summary (helper/summarize_comment.h)
#include <memory>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_docs::routes {

class GoogleDocsCommentsRoutes {
 public:
  // Registers the two routes on `router`; each request's credential comes from `get_auth_scheme`.
  GoogleDocsCommentsRoutes(const std::shared_ptr<handler::Router>& router, google::GetAuthScheme get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_docs::routes
