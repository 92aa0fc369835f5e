#include "vaxo_server_plugins/google_mail/services/emails.h"

#include <exception>
#include <utility>

#include "vaxo_server_plugins/google_mail/constants.h"

namespace vaxo_server_plugins::google_mail::services {
namespace {

using vaxo_core::Json;

std::string message_path(const std::string& id, const char* action = "") {
  return me_path(kGmailMessagesPath) + "/" + google::path_segment(id) + action;
}

// Runs `request`, answering the confirmation on success and {"error": text} on any failure.
template <class Request>
Json confirmed(const std::string& email_id, const char* outcome, Request request) {
  try {
    request();
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
  return Json{{"message", "Email with ID " + email_id + outcome}, {"email_id", email_id}};
}

}  // namespace

GoogleMailEmailsService::GoogleMailEmailsService(const google::auth::GoogleCredentials& credentials)
    : GoogleMailServiceBase(credentials), settings(service), me(service) {}

Json GoogleMailEmailsService::send_email(Json params) const {
  return send_body(service, "POST", me_path(kGmailMessagesPath) + "/send", std::move(params));
}

Json GoogleMailEmailsService::list_emails(const Json& params) const {
  refuse_fixed_parameter(params, "userId");
  return service.get(me_path(kGmailMessagesPath), params);
}

Json GoogleMailEmailsService::get_email_details(const std::string& message_id, const Json& params) const {
  refuse_fixed_parameter(params, "userId");
  refuse_fixed_parameter(params, "id");
  return service.get(message_path(message_id), params);
}

Json GoogleMailEmailsService::modify_email(const std::string& email_id, const Json& params) const {
  return service.post(message_path(email_id, "/modify"), Json::object(), params);
}

Json GoogleMailEmailsService::delete_email(const std::string& email_id) const {
  return confirmed(email_id, " deleted successfully.",
                   [&] { service.call("DELETE", message_path(email_id), Json::object()); });
}

Json GoogleMailEmailsService::trash_email(const std::string& email_id) const {
  return confirmed(email_id, " moved to trash successfully.",
                   [&] { service.call("POST", message_path(email_id, "/trash"), Json::object()); });
}

Json GoogleMailEmailsService::untrash_email(const std::string& email_id) const {
  return service.call("POST", message_path(email_id, "/untrash"), Json::object());
}

}  // namespace vaxo_server_plugins::google_mail::services
