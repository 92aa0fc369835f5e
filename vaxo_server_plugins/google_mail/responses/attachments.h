#pragma once
// Gmail's answer for one attachment (users.messages.attachments.get). Declared by no route:
// "/get_attachment" streams the decoded bytes instead.
#include <cstdint>
#include <string>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::google_mail::responses {

struct Attachments : vaxo_model::Record {
  std::int64_t size = 0;
  std::string data;

  VAXO_RECORD_DECL(Attachments, vaxo_model::Record, "Google Mail Attachments Response.",
              VAXO_FIELD(size, "The size of the attachment in bytes.").required(),
              VAXO_FIELD(data,
                         "The body data of a MIME message part as a base64url encoded string.             "
                         "May be empty for MIME container types that have no message body             "
                         "or when the body data is sent as a separate attachment.             "
                         "An attachment ID is present if the body data is contained in a separate attachment.")
                  .required());
};

}  // namespace vaxo_server_plugins::google_mail::responses
