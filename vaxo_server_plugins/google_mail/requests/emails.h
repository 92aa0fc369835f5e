#pragma once
// Bodies of the message routes (routes/emails.h), in the order of their routes. The send record
// takes its composed-message fields from BaseEmailRequest (drafts.h) and is read from a
// multipart form over HTTP; the others come as JSON.
//
// The records check types only (no address or id check, no trimming). Optional fields are null
// unless sent; an explicit null stays null, also where a field has another default.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google_mail/requests/drafts.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::google_mail::requests {

// POST /send_email (multipart form).
struct CreateEmailsRequest : BaseEmailRequest {
  std::vector<std::string> mail_to;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::optional<std::string> thread_id;
  std::optional<bool> include_signature = false;

  VAXO_RECORD_DECL(CreateEmailsRequest, BaseEmailRequest, "Create Emails request model.",
              VAXO_FIELD(mail_to, "A list of recipient email addresses (TO field).").required(),
              VAXO_FIELD(in_reply_to, "Message ID of the email being replied to. Used for threading replies."),
              VAXO_FIELD(references,
                         "References header for email threading. Contains space-separated Message-IDs             "
                         "of all emails in the conversation thread (chronological order).             "
                         "For simple reply: same as in_reply_to. For long threads: '<msg1> <msg2> <msg3>'.             "
                         "Optional for Gmail (uses threadId primarily), but recommended for compatibility with "
                         "other email clients."),
              VAXO_FIELD(thread_id, "Thread ID to associate this email with an existing conversation thread."),
              VAXO_FIELD(include_signature,
                         "Set to `True` will include signature in the email body when it sent (if available).")
                  .default_value(false));
};

// POST /list_emails. `label_ids` is one label id, not a list.
struct ListEmailsRequest : handler::BaseRequestModel {
  std::optional<bool> include_spam_trash = false;
  std::optional<std::string> label_ids;
  std::optional<std::int64_t> max_results;
  std::optional<std::string> page_token;
  std::optional<std::string> query;

  VAXO_RECORD_DECL(ListEmailsRequest, handler::BaseRequestModel, "List Emails request model.",
              VAXO_FIELD(include_spam_trash, "Include Emails in spam and trash.").default_value(false),
              VAXO_FIELD(label_ids, "Only return Emails with these label IDs."),
              VAXO_FIELD(max_results, "Maximum number of Emails to return."),
              VAXO_FIELD(page_token, "Page token to retrieve the next page of results."),
              VAXO_FIELD(query,
                         "Only return Emails matching the specified query.             "
                         "For more information, see the Gmail API documentation."));
};

// POST /get_email_details.
struct GetEmailDetailsRequest : handler::BaseRequestModel {
  std::string email_id;
  std::optional<MessageFormat> format = MessageFormat::FULL;
  std::optional<std::vector<std::string>> metadata_headers;
  std::optional<bool> decode = false;

  VAXO_RECORD_DECL(GetEmailDetailsRequest, handler::BaseRequestModel, "Get Email Details request model.",
              VAXO_FIELD(email_id, "ID of the email to retrieve.").required(),
              VAXO_FIELD(format, "Format of the email. Can be 'full', 'raw', 'metadata', or 'minimal'.")
                  .default_value(MessageFormat::FULL),
              VAXO_FIELD(metadata_headers, "List of headers to return in the metadata format."),
              VAXO_FIELD(decode,
                         "Decode the email body.             If set to True, the email body will be decoded from "
                         "base64url encoding,                 you will get the email body as a string.")
                  .default_value(false));
};

// POST /modify_email.
struct ModifyEmailRequest : handler::BaseRequestModel {
  std::string email_id;
  std::optional<std::vector<std::string>> add_labels;
  std::optional<std::vector<std::string>> remove_labels;

  VAXO_RECORD_DECL(ModifyEmailRequest, handler::BaseRequestModel, "Modify Email request model.",
              VAXO_FIELD(email_id, "ID of the email to modify.").required(),
              VAXO_FIELD(add_labels, "List of labels to add to the email."),
              VAXO_FIELD(remove_labels, "List of labels to remove from the email."));
};

// POST /delete_email.
struct DeleteEmailRequest : handler::BaseRequestModel {
  std::string email_id;

  VAXO_RECORD_DECL(DeleteEmailRequest, handler::BaseRequestModel, "Delete Email request model.",
              VAXO_FIELD(email_id, "ID of the email to delete.").required());
};

// POST /trash_email.
struct TrashEmailRequest : handler::BaseRequestModel {
  std::string email_id;

  VAXO_RECORD_DECL(TrashEmailRequest, handler::BaseRequestModel, "Trash Email request model.",
              VAXO_FIELD(email_id, "ID of the email to move to trash.").required());
};

// POST /untrash_email.
struct UntrashEmailRequest : handler::BaseRequestModel {
  std::string email_id;

  VAXO_RECORD_DECL(UntrashEmailRequest, handler::BaseRequestModel, "Untrash Email request model.",
              VAXO_FIELD(email_id, "ID of the email to move out of trash.").required());
};

}  // namespace vaxo_server_plugins::google_mail::requests
