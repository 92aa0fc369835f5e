#pragma once
// Body of POST /set_auto_reply (routes/auto_reply.h): the vacation responder's settings. Types
// are checked, nothing else: the dates stay texts until helper/auto_reply.h reads them as
// "YYYY-MM-DD". An explicit null stays null, also for the three flags.
#include <optional>
#include <string>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::google_mail::requests {

struct SetAutoReplySettingsRequest : handler::BaseRequestModel {
  std::optional<bool> enable_auto_reply = false;
  std::optional<std::string> response_subject;
  std::optional<std::string> response_body;
  std::optional<std::string> response_body_html;
  std::optional<bool> restrict_to_contacts = false;
  std::optional<bool> restrict_to_domain = false;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;

  VAXO_RECORD_DECL(
      SetAutoReplySettingsRequest, handler::BaseRequestModel, "Set Auto Reply Settings request model.",
      VAXO_FIELD(enable_auto_reply,
                 "True or False.             "
                 "Flag that determines whether the auto-reply feature is enabled or disabled.             "
                 "If this is set to False, the auto-reply feature will be disabled and no auto-replies will be sent.")
          .default_value(false),
      VAXO_FIELD(response_subject,
                 "Optional text to prepend to the subject line in vacation responses. <br>             "
                 "In order to enable auto-replies, either the response subject or the response body must be "
                 "nonempty."),
      VAXO_FIELD(response_body, "Response body in plain text format."),
      VAXO_FIELD(response_body_html,
                 "Response body in HTML format.             "
                 "Gmail will sanitize the HTML before storing it.             "
                 "If both `response_body_plain_text` and `response_body_html` are specified,             "
                 "`response_body_html` will be used."),
      VAXO_FIELD(restrict_to_contacts,
                 "True or False.             "
                 "Flag that determines whether responses are sent to recipients who are not in the user's list of "
                 "contacts.")
          .default_value(false),
      VAXO_FIELD(restrict_to_domain,
                 "True or False.             "
                 "Flag that determines whether responses are sent to recipients who are outside of the user's "
                 "domain.             "
                 "This feature is only available for Google Workspace users.")
          .default_value(false),
      VAXO_FIELD(start_time,
                 "String format (yyyy-mm-dd) timestamp in milliseconds.\n"
                 "             An optional start time for sending auto-replies (epoch ms).             "
                 "When this is specified, Gmail will automatically reply only to             "
                 "messages that it receives after the start time.             "
                 "If both `startTime` and `endTime` are specified, `startTime` must precede `endTime`."),
      VAXO_FIELD(end_time,
                 "String format (yyyy-mm-dd) timestamp in milliseconds.\n"
                 "             An optional end time for sending auto-replies (epoch ms).             "
                 "When this is specified, Gmail will automatically reply only to             "
                 "messages that it receives before the end time.             "
                 "If both `startTime` and `endTime` are specified, `startTime` must precede `endTime`.             "
                 "Note that when an `endTime` is input, it is interpreted as one day earlier than the provided "
                 "date.             "
                 "For example, if `endTime` is set to '2023-05-15', the auto-replies will cease on '2023-05-14'."));
};

}  // namespace vaxo_server_plugins::google_mail::requests
