#pragma once
// The Gmail attachment resource (users.messages.attachments) for one caller's account.
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_mail/services/base.h"

namespace vaxo_server_plugins::google_mail::services {

class GoogleMailAttachmentsService : public GoogleMailServiceBase {
 public:
  // Builds the Gmail client (see GoogleMailServiceBase); sends nothing.
  explicit GoogleMailAttachmentsService(const google::auth::GoogleCredentials& credentials);

  // users.messages.attachments.get: GET /users/me/messages/{message_id}/attachments/
  // {attachment_id}, the ids as given. Answers Gmail's body unchanged: "size" in bytes and
  // "data", the content as base64url text (neither decoded nor checked here).
  vaxo_core::Json get_attachment(const std::string& message_id, const std::string& attachment_id) const;
};

}  // namespace vaxo_server_plugins::google_mail::services
