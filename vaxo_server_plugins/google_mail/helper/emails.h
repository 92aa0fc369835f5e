#pragma once
// The message operations behind the email routes: sending a new message (with the account's
// signature on request) and listing, reading, relabelling, trashing, deleting and restoring
// messages. Each takes the validated request record and a Gmail message service built for the
// request, makes its Gmail calls (user id "me") and answers Gmail's JSON answer.
//
// Every operation turns any failure into vaxo_core::ValueError "An error occurred: " + the
// failure's text, with the failure nested as its cause (std::throw_with_nested).
#include <string>
#include <string_view>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_mail {
namespace requests {
struct CreateEmailsRequest;
struct ListEmailsRequest;
struct GetEmailDetailsRequest;
struct ModifyEmailRequest;
struct TrashEmailRequest;
struct DeleteEmailRequest;
struct UntrashEmailRequest;
}  // namespace requests
namespace services {
class GoogleMailEmailsService;
}

namespace helper {

using vaxo_core::Json;

// Sends the message the request describes: the body (with the signature placed by
// add_signature_to_body when `include_signature` is true and the account's first default or
// own-address send-as entry has one), composed by set_email_message with the recipient lists,
// the sender (`mail_from`, or "me" when absent or empty), the subject, the attachments and the
// reply headers, serialised and base64url-encoded with its pads as "raw"; "threadId" only when
// `thread_id` is a non-empty text; never a top-level "From". A recipient that fails the address
// check fails the send with "An error occurred: Invalid email address: " + the address and
// nothing is sent. Answers Gmail's sent Message resource.
Json send_email(const requests::CreateEmailsRequest& request, const services::GoogleMailEmailsService& service);

// The signature HTML of the first send-as entry that is the default or whose "sendAsEmail" is
// exactly `user_email`; the empty text when that entry has none, when no entry decides, and on
// any failure (never throws).
std::string get_user_signature(const services::GoogleMailEmailsService& service, const std::string& user_email);

// `body` with a non-empty `signature` placed literally: "<br><br>" + signature before the first
// "</body>" (any case, the tag kept as written), else before the first "</html>", else appended
// after "<br><br>" when the body opens an html or body tag, else appended after two line feeds.
std::string add_signature_to_body(std::string_view body, std::string_view signature);

// users.messages.list with {"includeSpamTrash", "labelIds", "maxResults", "pageToken", "q"}; "q"
// is the query without surrounding white space ("" when absent).
Json list_emails(const requests::ListEmailsRequest& request, const services::GoogleMailEmailsService& service);
// users.messages.get with {"format", "metadataHeaders"}; decoded by decode_email_body when
// `decode` is true and the answer is a non-empty map.
Json get_email_details(const requests::GetEmailDetailsRequest& request,
                       const services::GoogleMailEmailsService& service);
// users.messages.modify with the body {"addLabelIds", "removeLabelIds"} (nulls included).
Json modify_email(const requests::ModifyEmailRequest& request, const services::GoogleMailEmailsService& service);
// The service's confirmation maps ({"error": text} when Gmail refuses).
Json trash_email(const requests::TrashEmailRequest& request, const services::GoogleMailEmailsService& service);
Json delete_email(const requests::DeleteEmailRequest& request, const services::GoogleMailEmailsService& service);
// users.messages.untrash: the restored Message resource.
Json untrash_email(const requests::UntrashEmailRequest& request, const services::GoogleMailEmailsService& service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_mail
