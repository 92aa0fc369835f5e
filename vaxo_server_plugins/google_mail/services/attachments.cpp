/*
 * Fetches one attachment of one message through the Gmail client that the base class sets up.
 */
#include "vaxo_server_plugins/google_mail/services/attachments.h"

#include "vaxo_server_plugins/google_mail/constants.h"

namespace vaxo_server_plugins::google_mail::services {

GoogleMailAttachmentsService::GoogleMailAttachmentsService(const google::auth::GoogleCredentials& credentials)
    : GoogleMailServiceBase(credentials) {}

vaxo_core::Json GoogleMailAttachmentsService::get_attachment(const std::string& message_id,
                                                             const std::string& attachment_id) const {
  // Each id is encoded separately, so a slash inside an id stays part of its segment and cannot
  // change the path.
  return service.get(me_path(kGmailMessagesPath) + "/" + google::path_segment(message_id) + "/attachments/" +
                     google::path_segment(attachment_id));
}

}  // namespace vaxo_server_plugins::google_mail::services
