#pragma once
// Auto-reply routes, in registration order (both POST, both MCP tools, no declared record):
//   /get_auto_reply   get_auto_reply   no body: Gmail's vacation settings as stored
//   /set_auto_reply   set_auto_reply   SetAutoReplySettingsRequest (helper/auto_reply.h)
// Each handler builds a GoogleMailAutoReplyService on the request's credential; nothing is
// caught here.
#include <memory>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_mail::routes {

class GoogleMailAutoReplyRoutes {
 public:
  // Registers the routes on `router`; the handlers keep `get_auth_scheme`.
  GoogleMailAutoReplyRoutes(const std::shared_ptr<handler::Router>& router, const google::GetAuthScheme& get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_mail::routes
