#include "vaxo_server_plugins/google_mail/helper/drafts.h"

#include <exception>
#include <optional>
#include <string>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google_mail/helper/common.h"
#include "vaxo_server_plugins/google_mail/requests/drafts.h"
#include "vaxo_server_plugins/google_mail/services/drafts.h"
#include "vaxo_server_plugins/google_mail/utils/email.h"

namespace vaxo_server_plugins::google_mail::helper {

namespace {

constexpr const char* kFieldRequired =
    "A field is required. Try to fill in the mail_to, mail_subject, or mail_body field.";

bool has_content(const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); }
bool has_content(const std::optional<std::string>& text) { return text && !text->empty(); }

template <typename Request>
bool check_required(const Request& req) {
  return has_content(req.mail_to) || has_content(req.mail_subject) || has_content(req.mail_body);
}

Json json_or_null(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// The draft body {"message": {"raw": ...}} of a create or change: the record's message with the
// account's own address as sender.
template <typename Request>
Json draft_body(const Request& request, const services::GoogleMailDraftsService& service) {
  if (!_check_required(request)) throw vaxo_core::ValueError(kFieldRequired);
  std::string mail_to = utils::convert_email_to_str(request.mail_to);
  std::string mail_cc = utils::convert_email_to_str(request.mail_cc);
  std::string mail_bcc = utils::convert_email_to_str(request.mail_bcc);
  // The draft's sender is always the account itself; the record's mail_from is not read.
  const Json profile = service.me.get_profile();
  const auto address = profile.is_object() ? profile.find("emailAddress") : profile.end();
  if (!profile.is_object() || address == profile.end() || !address->is_string()) {
    throw vaxo_core::ValueError("The account's profile holds no emailAddress");
  }
  const utils::EmailMessage composed = utils::set_email_message({
      .mail_to = std::move(mail_to),
      .mail_cc = std::move(mail_cc),
      .mail_bcc = std::move(mail_bcc),
      .mail_from = address->get<std::string>(),
      .mail_subject = request.mail_subject,
      .mail_body = request.mail_body.value_or(std::string()),
      .mail_attachments = request.mail_attachments,
  });
  Json message = Json::object();
  message["raw"] = composed.as_raw();
  Json body = Json::object();
  body["message"] = std::move(message);
  return body;
}

}  // namespace

bool _check_required(const requests::CreateDraftRequest& req) { return check_required(req); }
bool _check_required(const requests::ModifyDraftRequest& req) { return check_required(req); }

Json create_draft(const requests::CreateDraftRequest& request, const services::GoogleMailDraftsService& service) {
  try {
    return service.create_draft(draft_body(request, service));
  } catch (const std::exception& error) {
    rethrow_with_text(error, std::string("An error occurred: ") + error.what());
  }
}

Json modify_draft(const requests::ModifyDraftRequest& request, const services::GoogleMailDraftsService& service) {
  try {
    return service.modify_draft(request.draft_id, draft_body(request, service));
  } catch (const std::exception& error) {
    rethrow_with_text(error, std::string("An error occurred: ") + error.what());
  }
}

Json list_drafts(const requests::ListDraftRequest& request, const services::GoogleMailDraftsService& service) {
  Json params = Json::object();
  params["includeSpamTrash"] = json_or_null(request.include_spam_trash);
  params["maxResults"] = json_or_null(request.max_results);
  params["pageToken"] = json_or_null(request.page_token);
  params["q"] = json_or_null(request.query);
  return service.list_drafts(params);
}

Json send_draft(const requests::SendDraftRequest& request, const services::GoogleMailDraftsService& service) {
  return service.send_draft(Json{{"id", request.draft_id}});
}

Json get_draft(const requests::GetDraftRequest& request, const services::GoogleMailDraftsService& service) {
  Json params = Json::object();
  params["id"] = request.draft_id;
  params["format"] = request.format ? Json(requests::format_text(*request.format)) : Json(nullptr);
  Json answer = service.get_draft(params);
  if (request.decode.value_or(false) && answer.is_object() && !answer.empty()) return decode_email_body(answer);
  return answer;
}

}  // namespace vaxo_server_plugins::google_mail::helper
