/*
 * Registers the seven message operations, from sending and listing to trashing and restoring, as
 * POST routes. One template does the work for each: it wraps a helper call in a handler, records
 * the declared answer type and passes the handler to the router. Per request, control goes from
 * the headers to a credential, from there to a new emails service, and then into the helper, whose
 * result becomes the answer. Since a handler catches nothing, an error at any of these steps
 * leaves it as thrown.
 */
#include "vaxo_server_plugins/google_mail/routes/emails.h"

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_mail/helper/emails.h"
#include "vaxo_server_plugins/google_mail/requests/emails.h"
#include "vaxo_server_plugins/google_mail/responses/emails.h"
#include "vaxo_server_plugins/google_mail/routes/declared.h"
#include "vaxo_server_plugins/google_mail/routes/doc.h"
#include "vaxo_server_plugins/google_mail/services/emails.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::google_mail::routes {

namespace {

using vaxo_core::Json;
using services::GoogleMailEmailsService;

// One message route: the operation `operation` of the record `Request`, declaring `Declared`.
template <class Request, class Declared, class Operation>
void email_route(const std::shared_ptr<handler::Router>& router, const char* path, const char* name,
                 const char* summary, const google::GetAuthScheme& get_auth_scheme, Operation operation) {
  // The docs are built here from the summary alone, so a message route has no way to carry a note.
  // The scheme and the operation are captured by value, as the references and arguments of this
  // call are gone when a request comes in.
  auto h = vaxo_model::route(name, handler_doc(summary), {"request", "http_headers"},
                             [get_auth_scheme, operation](const Request& request,
                                                          const handler::ExposedDefaultHeaders& http_headers) {
                               // Runs first, so when the scheme throws, no service is built and
                               // the operation is not reached.
                               const auto credentials = get_auth_scheme(http_headers);
                               // The service is built in the call itself and destroyed once the
                               // answer exists, so an operation must not hand back anything that
                               // refers to it.
                               return operation(request, GoogleMailEmailsService(*credentials));
                             });
  // Declared affects the published description only; a mismatch with what the operation answers
  // would not show up as an error here.
  declare_result<Declared>(h);
  router->post(path)(std::move(h));
}

}  // namespace

// The registrations happen in the constructor body and the object keeps no members, so the
// handlers do not depend on its lifetime.
GoogleMailEmailsRoutes::GoogleMailEmailsRoutes(const std::shared_ptr<handler::Router>& router,
                                               const google::GetAuthScheme& get_auth_scheme) {
  using namespace requests;
  using namespace responses;
  email_route<CreateEmailsRequest, SimpleEmailResponse>(
      router, "/send_email", "send_email", "Create a new email.", get_auth_scheme,
      [](const CreateEmailsRequest& r, const GoogleMailEmailsService& s) { return helper::send_email(r, s); });
  email_route<ListEmailsRequest, ListEmailsResponse>(
      router, "/list_emails", "list_emails", "List emails in the user's mailbox.", get_auth_scheme,
      [](const ListEmailsRequest& r, const GoogleMailEmailsService& s) { return helper::list_emails(r, s); });
  // The answer is the message resource itself, so the catalogue shows that shape.
  email_route<GetEmailDetailsRequest, Emails>(
      router, "/get_email_details", "get_email_details", "Get email details by ID.", get_auth_scheme,
      [](const GetEmailDetailsRequest& r, const GoogleMailEmailsService& s) { return helper::get_email_details(r, s); });
  email_route<ModifyEmailRequest, ModifyEmailResponse>(
      router, "/modify_email", "modify_email", "Modify email labels.", get_auth_scheme,
      [](const ModifyEmailRequest& r, const GoogleMailEmailsService& s) { return helper::modify_email(r, s); });
  // In the Gmail API deleting a message is permanent, while trashing can be undone, so this route
  // and the next are not interchangeable.
  email_route<DeleteEmailRequest, DeleteEmailResponse>(
      router, "/delete_email", "delete_email", "Delete email by ID.", get_auth_scheme,
      [](const DeleteEmailRequest& r, const GoogleMailEmailsService& s) { return helper::delete_email(r, s); });
  email_route<TrashEmailRequest, TrashEmailResponse>(
      router, "/trash_email", "trash_email", "Trash email by ID.", get_auth_scheme,
      [](const TrashEmailRequest& r, const GoogleMailEmailsService& s) { return helper::trash_email(r, s); });
  email_route<UntrashEmailRequest, SimpleEmailResponse>(
      router, "/untrash_email", "untrash_email", "Untrash email by ID.", get_auth_scheme,
      [](const UntrashEmailRequest& r, const GoogleMailEmailsService& s) { return helper::untrash_email(r, s); });
}

}  // namespace vaxo_server_plugins::google_mail::routes
