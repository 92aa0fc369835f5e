#include "vaxo_server_plugins/google_mail/helper/emails.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google_mail/helper/common.h"
#include "vaxo_server_plugins/google_mail/requests/emails.h"
#include "vaxo_server_plugins/google_mail/services/emails.h"
#include "vaxo_server_plugins/google_mail/utils/email.h"

namespace vaxo_server_plugins::google_mail::helper {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of the first occurrence of `needle` (lower-case ASCII) in `text`, letter case
// ignored; npos when there is none.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && ascii_lower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

// A text member of a map, or none.
std::optional<std::string> text_member(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trimmed(const std::string& text) {
  static constexpr const char* kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string add_signature_to_body(std::string_view body, std::string_view signature) {
  std::string out;
  for (const std::string_view tag : {std::string_view("</body>"), std::string_view("</html>")}) {
    if (const auto at = find_ignoring_case(body, tag); at != std::string_view::npos) {
      out.reserve(body.size() + signature.size() + 8);
      out.append(body.substr(0, at)).append("<br><br>").append(signature).append(body.substr(at));
      return out;
    }
  }
  out.assign(body);
  if (find_ignoring_case(body, "<html") != std::string_view::npos ||
      find_ignoring_case(body, "<body") != std::string_view::npos) {
    out.append("<br><br>");
  } else {
    out.append("\n\n");
  }
  out.append(signature);
  return out;
}

std::string get_user_signature(const services::GoogleMailEmailsService& service, const std::string& user_email) {
  try {
    const Json answer = service.settings.list_send_as();
    const auto entries = answer.is_object() ? answer.find("sendAs") : answer.end();
    if (!answer.is_object() || entries == answer.end() || !entries->is_array()) return {};
    for (const Json& entry : *entries) {
      if (!entry.is_object()) continue;
      const auto is_default = entry.find("isDefault");
      const bool deciding = (is_default != entry.end() && is_default->is_boolean() && is_default->get<bool>()) ||
                            text_member(entry, "sendAsEmail") == user_email;
      if (deciding) return text_member(entry, "signature").value_or(std::string());
    }
    return {};
  } catch (const std::exception&) {
    return {};  // a missing signature never stops the message
  }
}

Json send_email(const requests::CreateEmailsRequest& request, const services::GoogleMailEmailsService& service) {
  try {
    std::optional<std::string> body = request.mail_body;
    if (request.include_signature.value_or(false)) {
      const auto address = text_member(service.me.get_profile(), "emailAddress");
      if (!address) throw vaxo_core::ValueError("The account's profile holds no emailAddress");
      const std::string signature = get_user_signature(service, *address);
      if (!signature.empty()) {
        if (!body) throw vaxo_core::ValueError("There is no body to place the signature in");
        body = add_signature_to_body(*body, signature);
      }
    }
    // Gmail's send takes the message alone: the sender is the message's From, never a
    // top-level "From" of the body.
    const utils::EmailMessage message = utils::set_email_message({
        .mail_to = utils::convert_email_to_str(request.mail_to),
        .mail_cc = utils::convert_email_to_str(request.mail_cc),
        .mail_bcc = utils::convert_email_to_str(request.mail_bcc),
        .mail_from = request.mail_from && !request.mail_from->empty() ? *request.mail_from : std::string("me"),
        .mail_subject = request.mail_subject,
        .mail_body = std::move(body).value_or(std::string()),
        .mail_attachments = request.mail_attachments,
        .in_reply_to = request.in_reply_to,
        .references = request.references,
    });
    Json send_body = Json::object();
    send_body["raw"] = message.as_raw();
    if (request.thread_id && !request.thread_id->empty()) send_body["threadId"] = *request.thread_id;
    return service.send_email(std::move(send_body));
  } catch (const std::exception& error) {
    rethrow_prefixed(error);
  }
}

Json list_emails(const requests::ListEmailsRequest& request, const services::GoogleMailEmailsService& service) {
  try {
    Json params = Json::object();
    params["includeSpamTrash"] = optional_json(request.include_spam_trash);
    params["labelIds"] = optional_json(request.label_ids);
    params["maxResults"] = optional_json(request.max_results);
    params["pageToken"] = optional_json(request.page_token);
    params["q"] = request.query ? trimmed(*request.query) : std::string();
    return service.list_emails(params);
  } catch (const std::exception& error) {
    rethrow_prefixed(error);
  }
}

Json get_email_details(const requests::GetEmailDetailsRequest& request,
                       const services::GoogleMailEmailsService& service) {
  try {
    Json params = Json::object();
    params["format"] = request.format ? Json(requests::format_text(*request.format)) : Json(nullptr);
    params["metadataHeaders"] = optional_json(request.metadata_headers);
    Json answer = service.get_email_details(request.email_id, params);
    if (request.decode.value_or(false) && answer.is_object() && !answer.empty()) return decode_email_body(answer);
    return answer;
  } catch (const std::exception& error) {
    rethrow_prefixed(error);
  }
}

Json modify_email(const requests::ModifyEmailRequest& request, const services::GoogleMailEmailsService& service) {
  try {
    Json body = Json::object();
    body["addLabelIds"] = optional_json(request.add_labels);
    body["removeLabelIds"] = optional_json(request.remove_labels);
    return service.modify_email(request.email_id, body);
  } catch (const std::exception& error) {
    rethrow_prefixed(error);
  }
}

Json trash_email(const requests::TrashEmailRequest& request, const services::GoogleMailEmailsService& service) {
  try {
    return service.trash_email(request.email_id);
  } catch (const std::exception& error) {
    rethrow_prefixed(error);
  }
}

Json delete_email(const requests::DeleteEmailRequest& request, const services::GoogleMailEmailsService& service) {
  try {
    return service.delete_email(request.email_id);
  } catch (const std::exception& error) {
    rethrow_prefixed(error);
  }
}

Json untrash_email(const requests::UntrashEmailRequest& request, const services::GoogleMailEmailsService& service) {
  try {
    return service.untrash_email(request.email_id);
  } catch (const std::exception& error) {
    rethrow_prefixed(error);
  }
}

}  // namespace vaxo_server_plugins::google_mail::helper
