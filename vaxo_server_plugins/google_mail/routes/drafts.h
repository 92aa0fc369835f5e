#pragma once
// Draft routes, in registration order (all POST, all MCP tools):
//   /create_draft   create_draft   CreateDraftRequest (multipart form)   declares DraftResponse
//   /list_drafts    list_drafts    ListDraftRequest                      declares ListDraftResponse
//   /send_draft     send_draft     SendDraftRequest                      declares SendDraftResponse
//   /get_draft      get_draft      GetDraftRequest                       declares GetDraftResponse
//   /modify_draft   modify_draft   ModifyDraftRequest (multipart form)   declares ModifyDraftResponse
// Each handler builds a GoogleMailDraftsService on the request's credential and answers the
// draft operation's result (helper/drafts.h) unchanged; nothing is caught here.
#include <memory>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_mail::routes {

class GoogleMailDraftsRoutes {
 public:
  // Registers the routes on `router`; the handlers keep `get_auth_scheme`.
  GoogleMailDraftsRoutes(const std::shared_ptr<handler::Router>& router, const google::GetAuthScheme& get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_mail::routes
