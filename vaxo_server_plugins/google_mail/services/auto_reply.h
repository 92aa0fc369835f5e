#pragma once
// The vacation responder (users.settings getVacation and updateVacation) of one caller's
// account.
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_mail/services/base.h"

namespace vaxo_server_plugins::google_mail::services {

class GoogleMailAutoReplyService : public GoogleMailServiceBase {
 public:
  // Builds the Gmail client (see GoogleMailServiceBase); sends nothing.
  explicit GoogleMailAutoReplyService(const google::auth::GoogleCredentials& credentials);

  // users.settings of the account; both operations go through it.
  const GmailSettingsResource auto_reply_service;

  // users.settings.getVacation: the vacation settings, unchanged.
  vaxo_core::Json get_auto_reply() const;
  // users.settings.updateVacation: PUT /users/me/settings/vacation with the non-null entries of
  // `params` ("enableAutoReply", "responseSubject", "responseBodyPlainText",
  // "responseBodyHtml", "restrictToContacts", "restrictToDomain", "startTime", "endTime") as
  // the body; the settings as stored.
  vaxo_core::Json set_auto_reply(const vaxo_core::Json& params) const;
};

}  // namespace vaxo_server_plugins::google_mail::services
