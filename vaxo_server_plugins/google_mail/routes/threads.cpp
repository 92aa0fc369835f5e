/*
 * Registers three POST routes for listing, reading and relabelling mail threads. A shared template
 * wraps each helper call in a handler that resolves the credential from the headers, builds a
 * threads service on it and answers what the helper returns.
 */
#include "vaxo_server_plugins/google_mail/routes/threads.h"

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_mail/helper/threads.h"
#include "vaxo_server_plugins/google_mail/requests/threads.h"
#include "vaxo_server_plugins/google_mail/routes/doc.h"
#include "vaxo_server_plugins/google_mail/services/threads.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::google_mail::routes {

namespace {

using services::GoogleMailThreadsService;

// Request must be named at each call, since it appears only inside the handler's signature. The
// operation has to accept that record and a const service.
template <class Request, class Operation>
void thread_route(const std::shared_ptr<handler::Router>& router, const char* path, const char* name,
                  const char* summary, const google::GetAuthScheme& get_auth_scheme, Operation operation) {
  router->post(path)(vaxo_model::route(
      name, handler_doc(summary), {"request", "http_headers"},
      [get_auth_scheme, operation](const Request& request, const handler::ExposedDefaultHeaders& http_headers) {
        // Held in a local so that the credential outlives both the service built from it and the
        // helper call.
        const auto credentials = get_auth_scheme(http_headers);
        return operation(request, GoogleMailThreadsService(*credentials));
      }));
}

}  // namespace

// `router` and `get_auth_scheme` are needed only during construction, because each handler stores
// its own copy of the scheme.
GoogleMailThreadsRoutes::GoogleMailThreadsRoutes(const std::shared_ptr<handler::Router>& router,
                                                 const google::GetAuthScheme& get_auth_scheme) {
  using namespace requests;
  thread_route<ListThreadsRequest>(
      router, "/list_threads", "list_threads", "List threads in the user's mailbox.", get_auth_scheme,
      [](const ListThreadsRequest& r, const GoogleMailThreadsService& s) { return helper::list_threads(r, s); });
  thread_route<GetThreadDetailsRequest>(
      router, "/thread_details", "thread_details", "Get details of a specific thread.", get_auth_scheme,
      [](const GetThreadDetailsRequest& r, const GoogleMailThreadsService& s) { return helper::thread_details(r, s); });
  thread_route<ModifyThreadLabelsRequest>(
      router, "/modify_thread", "modify_thread", "Modify labels of a specific thread.", get_auth_scheme,
      [](const ModifyThreadLabelsRequest& r, const GoogleMailThreadsService& s) { return helper::modify_thread(r, s); });
}

}  // namespace vaxo_server_plugins::google_mail::routes
