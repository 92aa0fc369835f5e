#pragma once
// The Gmail message operations (users.messages) for one caller's account, with the account's
// profile (`me`) and settings (`settings`) that the email helpers read.
//
// Parameter maps are keyed by Gmail's own names ("raw", "threadId", "q", "labelIds",
// "maxResults", "pageToken", "includeSpamTrash", "format", "metadataHeaders", "addLabelIds",
// "removeLabelIds"). Query maps go out as query parameters (null entries are not sent, a list
// goes as one parameter per item); bodies go as JSON.
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_mail/services/base.h"

namespace vaxo_server_plugins::google_mail::services {

class GoogleMailEmailsService : public GoogleMailServiceBase {
 public:
  // Builds the Gmail client (see GoogleMailServiceBase); sends nothing.
  explicit GoogleMailEmailsService(const google::auth::GoogleCredentials& credentials);

  // users.settings of the account (send-as aliases through list_send_as()).
  const GmailSettingsResource settings;
  // users of the account (get_profile()).
  const GmailUsersResource me;

  // users.messages.send: POST /users/me/messages/send with the non-null entries of `params` as
  // the body ({"raw": ..., "threadId": ...}); the sent message ("id", "threadId", "labelIds").
  // Pass the map as a temporary (or moved) to spare a copy of a large message.
  vaxo_core::Json send_email(vaxo_core::Json params) const;
  // users.messages.list: GET /users/me/messages with `params` as query parameters; one page.
  // Throws std::invalid_argument when `params` holds "userId"; nothing is sent.
  vaxo_core::Json list_emails(const vaxo_core::Json& params) const;
  // users.messages.get: GET /users/me/messages/{message_id} with `params` as query parameters.
  // Throws std::invalid_argument when `params` holds "userId" or "id"; nothing is sent.
  vaxo_core::Json get_email_details(const std::string& message_id,
                                    const vaxo_core::Json& params = vaxo_core::Json::object()) const;
  // users.messages.modify: POST /users/me/messages/{email_id}/modify with `params` as the body,
  // unchanged (null members included).
  vaxo_core::Json modify_email(const std::string& email_id, const vaxo_core::Json& params) const;
  // users.messages.delete (permanent). Answers {"message": "Email with ID <id> deleted
  // successfully.", "email_id": <id>}, or {"error": <the failure's text>} when anything fails;
  // throws nothing.
  vaxo_core::Json delete_email(const std::string& email_id) const;
  // users.messages.trash. Answers {"message": "Email with ID <id> moved to trash successfully.",
  // "email_id": <id>}, or {"error": <the failure's text>}; throws nothing.
  vaxo_core::Json trash_email(const std::string& email_id) const;
  // users.messages.untrash: the restored message.
  vaxo_core::Json untrash_email(const std::string& email_id) const;
};

}  // namespace vaxo_server_plugins::google_mail::services
