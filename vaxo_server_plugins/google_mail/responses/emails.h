#pragma once
// Google Mail Emails Responses: the declared answers of the message routes (routes/emails.h).
// They document schemas only: the routes answer Gmail's JSON (or the email service's
// confirmation maps) unchanged, and the answer envelope turns its camelCase keys into these
// snake_case names. No field has an alias.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::google_mail::responses {

struct SimpleEmailResponse : vaxo_model::Record {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;

  VAXO_RECORD_DECL(SimpleEmailResponse, vaxo_model::Record, "Google Mail Email Response.",
              VAXO_FIELD(id, "The ID of the email.").required(),
              VAXO_FIELD(thread_id, "The ID of the thread the email belongs to.").required(),
              VAXO_FIELD(label_ids, "List of labels applied to the email.").default_value(std::vector<std::string>{}));
};

struct Header : vaxo_model::Record {
  std::string name;
  std::string value;

  VAXO_RECORD_DECL(Header, vaxo_model::Record, "Header of an email message.",
              VAXO_FIELD(name, "The name of the header.").required(),
              VAXO_FIELD(value, "The value of the header.").required());
};

struct Body : vaxo_model::Record {
  std::int64_t size = 0;
  std::optional<std::string> data;
  std::optional<std::string> attachment_id;

  VAXO_RECORD_DECL(Body, vaxo_model::Record, "Body of an email message part.",
              VAXO_FIELD(size, "The size of the body.").required(),
              VAXO_FIELD(data, "The data of the body, if available."),
              VAXO_FIELD(attachment_id, "The attachment ID, if applicable."));
};

// A part does not nest further parts.
struct Part : vaxo_model::Record {
  std::string part_id;
  std::string mime_type;
  std::optional<std::string> filename;
  std::vector<Header> headers;
  Body body;

  VAXO_RECORD_DECL(Part, vaxo_model::Record, "A part of an email message, such as an attachment or body section.",
              VAXO_FIELD(part_id, "Unique ID for the part.").required(),
              VAXO_FIELD(mime_type, "MIME type of the part.").required(),
              VAXO_FIELD(filename, "Name of the file, if applicable."),
              VAXO_FIELD(headers, "Headers associated with the part.").default_value(std::vector<Header>{}),
              VAXO_FIELD(body, "Body of the part.").required());
};

struct Payload : vaxo_model::Record {
  std::string part_id;
  std::string mime_type;
  std::optional<std::string> filename;
  std::vector<Header> headers;
  Body body;
  std::vector<Part> parts;

  VAXO_RECORD_DECL(Payload, vaxo_model::Record, "Payload containing the content and structure of the email message.",
              VAXO_FIELD(part_id, "ID of the payload part.").default_value(std::string()),
              VAXO_FIELD(mime_type, "MIME type of the payload.").required(),
              VAXO_FIELD(filename, "Filename of the payload, if applicable."),
              VAXO_FIELD(headers, "Headers associated with the payload.").default_value(std::vector<Header>{}),
              VAXO_FIELD(body, "Body of the payload.").required(),
              VAXO_FIELD(parts, "List of parts in the payload.").default_value(std::vector<Part>{}));
};

// A whole message: what "/get_email_details" answers.
struct Emails : vaxo_model::Record {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  std::string snippet;
  Payload payload;
  std::int64_t size_estimate = 0;
  std::string history_id;
  std::string internal_date;

  VAXO_RECORD_DECL(Emails, vaxo_model::Record, "Google Mail Message Details.",
              VAXO_FIELD(id, "The ID of the email.").required(),
              VAXO_FIELD(thread_id, "The ID of the thread the email belongs to.").required(),
              VAXO_FIELD(label_ids, "List of labels applied to the email.").default_value(std::vector<std::string>{}),
              VAXO_FIELD(snippet, "Snippet of the email.").default_value(std::string()),
              VAXO_FIELD(payload, "Payload containing the content of the email.").required(),
              VAXO_FIELD(size_estimate, "Estimated size of the email.").required(),
              VAXO_FIELD(history_id, "History ID of the email.").required(),
              VAXO_FIELD(internal_date, "Internal date of the email.").required());
};

struct ListEmailsResponse : vaxo_model::Record {
  std::vector<SimpleEmailResponse> messages;
  std::optional<std::string> next_page_token;
  std::int64_t result_size_estimate = 0;

  VAXO_RECORD_DECL(ListEmailsResponse, vaxo_model::Record, "Google Mail list_emails Response.",
              VAXO_FIELD(messages, "List of messages.").default_value(std::vector<SimpleEmailResponse>{}),
              VAXO_FIELD(next_page_token, "Token for the next page of results."),
              VAXO_FIELD(result_size_estimate, "Estimated size of the result.").required());
};

// Declared by no route: "/get_email_details" answers the message itself (Emails).
struct GetEmailResponse : vaxo_model::Record {
  std::string id;
  Emails message;

  VAXO_RECORD_DECL(GetEmailResponse, vaxo_model::Record, "Google Mail get_email_details Response.",
              VAXO_FIELD(id, "The ID of the message.").required(),
              VAXO_FIELD(message, "Details of the message.").required());
};

struct ModifyEmailResponse : vaxo_model::Record {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  std::string snippet;
  std::int64_t size_estimate = 0;
  std::string history_id;
  std::string internal_date;

  VAXO_RECORD_DECL(ModifyEmailResponse, vaxo_model::Record, "Google Mail modify_email Response.",
              VAXO_FIELD(id, "The ID of the message.").required(),
              VAXO_FIELD(thread_id, "The ID of the thread the message belongs to.").required(),
              VAXO_FIELD(label_ids, "List of labels applied to the message.").default_value(std::vector<std::string>{}),
              VAXO_FIELD(snippet, "Snippet of the message.").default_value(std::string()),
              VAXO_FIELD(size_estimate, "Estimated size of the message.").required(),
              VAXO_FIELD(history_id, "History ID of the message.").required(),
              VAXO_FIELD(internal_date, "Internal epoch date of the message.").required());
};

struct DeleteEmailResponse : vaxo_model::Record {
  std::string message;
  std::string email_id;

  VAXO_RECORD_DECL(DeleteEmailResponse, vaxo_model::Record, "Google Mail delete_email Response.",
              VAXO_FIELD(message, "Message indicating the email has been deleted permanently.").required(),
              VAXO_FIELD(email_id, "The ID of the email that was deleted permanently.").required());
};

struct TrashEmailResponse : vaxo_model::Record {
  std::string message;
  std::string email_id;

  VAXO_RECORD_DECL(TrashEmailResponse, vaxo_model::Record, "Google Mail trash_email Response.",
              VAXO_FIELD(message, "Message indicating the email has been moved to trash.").required(),
              VAXO_FIELD(email_id, "The ID of the email that was moved to trash.").required());
};

}  // namespace vaxo_server_plugins::google_mail::responses
