#pragma once
// Message routes, in registration order (all POST, all MCP tools):
//   /send_email          send_email          CreateEmailsRequest (multipart form)   declares SimpleEmailResponse
//   /list_emails         list_emails         ListEmailsRequest                      declares ListEmailsResponse
//   /get_email_details   get_email_details   GetEmailDetailsRequest                 declares Emails
//   /modify_email        modify_email        ModifyEmailRequest                     declares ModifyEmailResponse
//   /delete_email        delete_email        DeleteEmailRequest                     declares DeleteEmailResponse
//   /trash_email         trash_email         TrashEmailRequest                      declares TrashEmailResponse
//   /untrash_email       untrash_email       UntrashEmailRequest                    declares SimpleEmailResponse
// Each handler builds a GoogleMailEmailsService on the request's credential and answers the
// message operation's result (helper/emails.h) unchanged; nothing is caught here. The declared
// records document the answer; they are not applied to it.
#include <memory>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_mail::routes {

class GoogleMailEmailsRoutes {
 public:
  // Registers the routes on `router`; the handlers keep `get_auth_scheme`.
  GoogleMailEmailsRoutes(const std::shared_ptr<handler::Router>& router, const google::GetAuthScheme& get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_mail::routes
