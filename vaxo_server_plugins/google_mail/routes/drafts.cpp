/*
 * Publishes five draft operations as POST routes by running each through one template that builds
 * the handler, attaches its declared record and hands it to the router. When a request arrives,
 * the handler turns the headers into a credential, builds a drafts service on it and passes the
 * request and service to a helper function. The service lasts for one request only; what a handler
 * keeps between requests is its copy of the scheme callback and the operation.
 */
#include "vaxo_server_plugins/google_mail/routes/drafts.h"

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_mail/helper/drafts.h"
#include "vaxo_server_plugins/google_mail/requests/drafts.h"
#include "vaxo_server_plugins/google_mail/responses/drafts.h"
#include "vaxo_server_plugins/google_mail/routes/declared.h"
#include "vaxo_server_plugins/google_mail/routes/doc.h"
#include "vaxo_server_plugins/google_mail/services/drafts.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::google_mail::routes {

namespace {

using services::GoogleMailDraftsService;

// One draft route: the operation `operation` of the record `Request`, declaring `Declared`.
template <class Request, class Declared, class Operation>
void draft_route(const std::shared_ptr<handler::Router>& router, const char* path, const char* name,
                 const std::string& doc, const google::GetAuthScheme& get_auth_scheme, Operation operation) {
  // Both captures are copies because the handler runs long after this function and the routes
  // constructor have returned. The name list follows the lambda's parameters in order, so the two
  // have to change together.
  auto h = vaxo_model::route(name, doc, {"request", "http_headers"},
                             [get_auth_scheme, operation](const Request& request,
                                                          const handler::ExposedDefaultHeaders& http_headers) {
                               // Resolved again on each request, so the credential belongs to the
                               // caller whose headers came in. The local keeps it alive until the
                               // operation has returned.
                               const auto credentials = get_auth_scheme(http_headers);
                               // The service is a temporary that lives until this return
                               // expression is complete; the answer is built before it is
                               // destroyed.
                               return operation(request, GoogleMailDraftsService(*credentials));
                             });
  // Has to come before the registration below, which moves `h` away.
  declare_result<Declared>(h);
  router->post(path)(std::move(h));
}

}  // namespace

GoogleMailDraftsRoutes::GoogleMailDraftsRoutes(const std::shared_ptr<handler::Router>& router,
                                               const google::GetAuthScheme& get_auth_scheme) {
  using namespace requests;
  using namespace responses;
  // Request and Declared are spelled out because no argument lets the compiler deduce them;
  // Operation is deduced from the lambda.
  draft_route<CreateDraftRequest, DraftResponse>(
      router, "/create_draft", "create_draft",
      handler_doc("Create a new draft.",
                  "Note: To create a draft, you need to provide either the recipient's\n"
                  "email address, subject, or the body of the email."),
      get_auth_scheme,
      [](const CreateDraftRequest& r, const GoogleMailDraftsService& s) { return helper::create_draft(r, s); });
  draft_route<ListDraftRequest, ListDraftResponse>(
      router, "/list_drafts", "list_drafts", handler_doc("List drafts in the user's mailbox."), get_auth_scheme,
      [](const ListDraftRequest& r, const GoogleMailDraftsService& s) { return helper::list_drafts(r, s); });
  draft_route<SendDraftRequest, SendDraftResponse>(
      router, "/send_draft", "send_draft",
      handler_doc("Send a draft.", "Note: To send a draft, the draft should be have a valid Recipient Email Address."),
      get_auth_scheme,
      [](const SendDraftRequest& r, const GoogleMailDraftsService& s) { return helper::send_draft(r, s); });
  draft_route<GetDraftRequest, GetDraftResponse>(
      router, "/get_draft", "get_draft", handler_doc("Get a draft."), get_auth_scheme,
      [](const GetDraftRequest& r, const GoogleMailDraftsService& s) { return helper::get_draft(r, s); });
  draft_route<ModifyDraftRequest, ModifyDraftResponse>(
      router, "/modify_draft", "modify_draft", handler_doc("Update a draft."), get_auth_scheme,
      [](const ModifyDraftRequest& r, const GoogleMailDraftsService& s) { return helper::modify_draft(r, s); });
}

}  // namespace vaxo_server_plugins::google_mail::routes
