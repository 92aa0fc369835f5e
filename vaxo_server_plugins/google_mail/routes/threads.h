#pragma once
// Thread routes, in registration order (all POST, all MCP tools, no declared record):
//   /list_threads     list_threads     ListThreadsRequest
//   /thread_details   thread_details   GetThreadDetailsRequest
//   /modify_thread    modify_thread    ModifyThreadLabelsRequest
// Each handler builds a GoogleMailThreadsService on the request's credential and answers the
// thread helper's result (helper/threads.h) unchanged; nothing is caught here.
#include <memory>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_mail::routes {

class GoogleMailThreadsRoutes {
 public:
  // Registers the routes on `router`; the handlers keep `get_auth_scheme`.
  GoogleMailThreadsRoutes(const std::shared_ptr<handler::Router>& router, const google::GetAuthScheme& get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_mail::routes
