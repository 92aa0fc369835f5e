#pragma once
// Body of POST /get_attachment (routes/attachments.h). Both ids are required texts; nothing
// else is checked ("" passes).
#include <string>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::google_mail::requests {

struct GetAttachmentsRequest : handler::BaseRequestModel {
  std::string message_id;
  std::string attachment_id;

  VAXO_RECORD_DECL(GetAttachmentsRequest, handler::BaseRequestModel, "Get Attachments request model.",
              VAXO_FIELD(message_id, "ID of the message to retrieve attachments from.").required(),
              VAXO_FIELD(attachment_id, "ID of the attachment to retrieve.").required());
};

}  // namespace vaxo_server_plugins::google_mail::requests
