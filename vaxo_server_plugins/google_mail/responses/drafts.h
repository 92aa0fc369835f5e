#pragma once
// The declared answers of the draft routes (routes/drafts.h): Gmail's draft answers in
// snake_case. Schemas only: the routes answer Gmail's JSON unchanged (keys snake_cased by the
// envelope), so members these records do not name still reach the caller.
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google_mail/responses/emails.h"

namespace vaxo_server_plugins::google_mail::responses {

struct DraftResponse : vaxo_model::Record {
  std::string id;
  SimpleEmailResponse message;

  VAXO_RECORD_DECL(DraftResponse, vaxo_model::Record, "Google Mail create_draft Response.",
              VAXO_FIELD(id, "The ID of the draft.").required(),
              VAXO_FIELD(message, "The message object containing details of the draft.").required());
};

struct ListDraftResponse : vaxo_model::Record {
  std::vector<DraftResponse> drafts;

  VAXO_RECORD_DECL(ListDraftResponse, vaxo_model::Record, "Google Mail list_drafts Response.",
              VAXO_FIELD(drafts, "List of drafts.").default_value(std::vector<DraftResponse>{}));
};

// The sent message, not the draft.
struct SendDraftResponse : vaxo_model::Record {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;

  VAXO_RECORD_DECL(SendDraftResponse, vaxo_model::Record, "Google Mail send_draft Response.",
              VAXO_FIELD(id, "The ID of the message.").required(),
              VAXO_FIELD(thread_id, "The ID of the thread the message belongs to.").required(),
              VAXO_FIELD(label_ids, "List of labels applied to the message.").default_value(std::vector<std::string>{}));
};

struct GetDraftResponse : vaxo_model::Record {
  std::string id;
  Emails message;

  VAXO_RECORD_DECL(GetDraftResponse, vaxo_model::Record, "Google Mail get_draft Response.",
              VAXO_FIELD(id, "The ID of the draft.").required(),
              VAXO_FIELD(message, "Details of the draft.").required());
};

struct ModifyDraftResponse : vaxo_model::Record {
  std::string id;
  SimpleEmailResponse message;

  VAXO_RECORD_DECL(ModifyDraftResponse, vaxo_model::Record, "Google Mail modify_draft Response.",
              VAXO_FIELD(id, "The ID of the draft.").required(),
              VAXO_FIELD(message, "The message object containing details of the modified draft.").required());
};

}  // namespace vaxo_server_plugins::google_mail::responses
