#pragma once
// Bodies of the draft routes (routes/drafts.h), in the order of their routes, and the fields of
// a composed message that the send route shares (BaseEmailRequest).
//
// The records check types only: no address, id or length check and no trimming; what an
// operation demands beyond the types is the operation's rule (helper/drafts.h,
// helper/emails.h). Optional fields are null unless sent; an explicit null stays null, also
// where a field has another default. Records holding `mail_attachments` are read from a
// multipart form over HTTP; their MCP tools leave that field out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google_mail/requests/formats.h"
#include "vaxo_server_plugins/handler/input.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::google_mail::requests {

// The second line of the recipient list descriptions: a line break and 12 blanks first.
inline constexpr const char* kEachItemAddress =
    "\n            Each item must be a string containing a valid email address.";

// The fields of a composed message other than its main recipients. No route's body by itself.
struct BaseEmailRequest : handler::BaseRequestModel {
  std::optional<std::vector<std::string>> mail_cc;
  std::optional<std::vector<std::string>> mail_bcc;
  std::optional<std::string> mail_from;
  std::optional<std::string> mail_subject;
  std::optional<std::string> mail_body;
  std::optional<std::vector<handler::InputFile>> mail_attachments;

  VAXO_RECORD_DECL(BaseEmailRequest, handler::BaseRequestModel, "Base request model for email drafts.",
              VAXO_FIELD(mail_cc, std::string("A list of email addresses (carbon copy).") + kEachItemAddress),
              VAXO_FIELD(mail_bcc, std::string("A list of email addresses (blind carbon copy).") + kEachItemAddress),
              VAXO_FIELD(mail_from,
                         "Sender email address. If provided, has to be a valid email address. You can use aliases."),
              VAXO_FIELD(mail_subject, "Subject of the email."),
              VAXO_FIELD(mail_body, "Body of the email. Can be plain text or HTML."),
              VAXO_FIELD(mail_attachments,
                         "List of files to attach to the email. Each file should be an InputFile object."));
};

// POST /create_draft (multipart form).
struct CreateDraftRequest : BaseEmailRequest {
  std::optional<std::vector<std::string>> mail_to;

  VAXO_RECORD_DECL(CreateDraftRequest, BaseEmailRequest, "Create draft request model.",
              VAXO_FIELD(mail_to, std::string("A list of recipient email addresses (TO field).") + kEachItemAddress));
};

// POST /list_drafts.
struct ListDraftRequest : handler::BaseRequestModel {
  std::optional<bool> include_spam_trash = false;
  std::optional<std::int64_t> max_results;
  std::optional<std::string> page_token;
  std::optional<std::string> query = std::string();

  VAXO_RECORD_DECL(ListDraftRequest, handler::BaseRequestModel, "List drafts request model.",
              VAXO_FIELD(include_spam_trash, "Include drafts in spam and trash.").default_value(false),
              VAXO_FIELD(max_results, "Maximum number of drafts to return."),
              VAXO_FIELD(page_token, "Token to retrieve the next page of results."),
              VAXO_FIELD(query, "Search query to filter drafts. Can be a string or a list of strings.")
                  .default_value(std::string()));
};

// POST /send_draft.
struct SendDraftRequest : handler::BaseRequestModel {
  std::string draft_id;

  VAXO_RECORD_DECL(SendDraftRequest, handler::BaseRequestModel, "Send draft request model.",
              VAXO_FIELD(draft_id, "ID of the draft to send.").required());
};

// POST /get_draft.
struct GetDraftRequest : handler::BaseRequestModel {
  std::string draft_id;
  std::optional<MessageFormat> format = MessageFormat::FULL;
  std::optional<bool> decode = false;

  VAXO_RECORD_DECL(GetDraftRequest, handler::BaseRequestModel, "Get draft request model.",
              VAXO_FIELD(draft_id, "ID of the draft to retrieve.").required(),
              VAXO_FIELD(format, "Format of the draft. Can be 'full', 'raw', 'metadata', or 'minimal'.")
                  .default_value(MessageFormat::FULL),
              VAXO_FIELD(decode,
                         "Decode the draft body.             If set to True, the draft body will be decoded from "
                         "base64url encoding,                 you will get the draft body as a string.")
                  .default_value(false));
};

// POST /modify_draft (multipart form): the draft `draft_id` gets a message composed anew.
struct ModifyDraftRequest : BaseEmailRequest {
  std::string draft_id;
  std::optional<std::vector<std::string>> mail_to;

  VAXO_RECORD_DECL(ModifyDraftRequest, BaseEmailRequest, "Update draft request model.",
              VAXO_FIELD(draft_id, "ID of the draft to update.").required(),
              VAXO_FIELD(mail_to, std::string("A list of recipient email addresses (TO field).") + kEachItemAddress));
};

// "full", "raw", "metadata" or "minimal".
inline std::string format_text(MessageFormat format) { return std::string(vaxo_model::enum_text(format)); }

}  // namespace vaxo_server_plugins::google_mail::requests
