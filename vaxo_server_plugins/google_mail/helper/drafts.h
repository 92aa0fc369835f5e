#pragma once
// The draft operations behind the draft routes: create and change (a message composed from the
// record, with the account's own address as sender), list, send and read.
//
// Create and change turn any failure into vaxo_core::ValueError "An error occurred: " + the
// failure's text (the failure nested as its cause); list, send and read let the service's and
// Gmail's errors through unchanged.
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_mail {
namespace requests {
struct CreateDraftRequest;
struct ModifyDraftRequest;
struct ListDraftRequest;
struct SendDraftRequest;
struct GetDraftRequest;
}  // namespace requests
namespace services {
class GoogleMailDraftsService;
}

namespace helper {

using vaxo_core::Json;

// True when `mail_to` is a non-empty list, or `mail_subject` or `mail_body` a non-empty text
// (blanks count as content).
bool _check_required(const requests::CreateDraftRequest& req);
bool _check_required(const requests::ModifyDraftRequest& req);

// users.drafts.create with {"message": {"raw": the composed message in padded base64url}}.
// Refuses a record with none of mail_to, mail_subject and mail_body ("A field is required. Try
// to fill in the mail_to, mail_subject, or mail_body field.") and a recipient that fails the
// address check ("Invalid email address: " + the address), both before any Gmail call.
Json create_draft(const requests::CreateDraftRequest& request, const services::GoogleMailDraftsService& service);
// users.drafts.update of `draft_id` with a newly composed message, by the same rules.
Json modify_draft(const requests::ModifyDraftRequest& request, const services::GoogleMailDraftsService& service);
// users.drafts.list with {"includeSpamTrash", "maxResults", "pageToken", "q"}.
Json list_drafts(const requests::ListDraftRequest& request, const services::GoogleMailDraftsService& service);
// users.drafts.send with {"id": draft_id}.
Json send_draft(const requests::SendDraftRequest& request, const services::GoogleMailDraftsService& service);
// users.drafts.get with {"id", "format"}; decoded when `decode` is true and the answer is a
// non-empty map.
Json get_draft(const requests::GetDraftRequest& request, const services::GoogleMailDraftsService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_mail
