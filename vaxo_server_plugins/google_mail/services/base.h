#pragma once
// Base of the Gmail API v1 services, and the two resources of the Gmail client that helpers
// reach directly (the account's profile and its settings).
//
// A Gmail service is made from one user's GoogleCredentials for one request or job. Its
// `service` client calls GOOGLE_GMAIL_API_BASE_URL + "/gmail/v1"; every request names the
// mailbox "me" (/users/me/...), the account whose credential built the client. Ids go into the
// path percent-encoded, one segment each (google::path_segment: "", "." and ".." are refused
// with vaxo_core::ValueError before anything is sent). Operations send one request, catch
// nothing unless they say so and answer Gmail's decoded JSON unchanged; Gmail's refusal throws
// google::GoogleApiError (a 401 or an expired token is refreshed once by the client), a
// transport failure vaxo_http::HttpError.
#include <string>
#include <string_view>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google/services/base.h"

namespace vaxo_server_plugins::google_mail::services {

// The client's users resource.
class GmailUsersResource {
 public:
  explicit GmailUsersResource(google::GoogleApiClient client) : client_(std::move(client)) {}

  // users.getProfile: GET /users/me/profile; "emailAddress", "messagesTotal", "threadsTotal",
  // "historyId".
  vaxo_core::Json get_profile() const;

 private:
  google::GoogleApiClient client_;
};

// The client's users.settings resource.
class GmailSettingsResource {
 public:
  explicit GmailSettingsResource(google::GoogleApiClient client) : client_(std::move(client)) {}

  // users.settings.getVacation: GET /users/me/settings/vacation.
  vaxo_core::Json get_vacation() const;
  // users.settings.updateVacation: PUT /users/me/settings/vacation with `body` as sent.
  vaxo_core::Json update_vacation(const vaxo_core::Json& body) const;
  // users.settings.sendAs.list: GET /users/me/settings/sendAs; "sendAs" lists the aliases.
  vaxo_core::Json list_send_as() const;

 private:
  google::GoogleApiClient client_;
};

class GoogleMailServiceBase : public google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view name = "gmail";
  static constexpr std::string_view version = "v1";

 protected:
  // Calls credentials.get_credentials() once and reads the Google and Gmail settings from the
  // credential's configuration service (defaults without one). Throws get_credentials()'s
  // errors and vaxo_core::ConfigurationError for a malformed setting; nothing is sent.
  explicit GoogleMailServiceBase(const google::auth::GoogleCredentials& credentials);
};

// "/users/me" followed by `suffix` (e.g. "/messages").
std::string me_path(std::string_view suffix);

// Throws std::invalid_argument("Parameter \"<name>\" is set by the service") when `params`
// holds `name`: a fixed parameter of a call cannot come from the caller's map.
void refuse_fixed_parameter(const vaxo_core::Json& params, const char* name);

// The value of a required parameter of `params` (e.g. "id") as one encoded path segment.
// Throws std::invalid_argument("Missing required parameter \"<name>\"") when it is absent or
// null, std::invalid_argument when it is not text, vaxo_core::ValueError for "", "." or "..".
std::string required_path_segment(const vaxo_core::Json& params, const char* name);

// `body` without its top-level null entries, sent as the JSON body of `method` on `path`: the
// map is moved into the request, so a large "raw" message is not copied on the way.
vaxo_core::Json send_body(const google::GoogleApiClient& client, std::string_view method, std::string_view path,
                          vaxo_core::Json body);

// `params` without the entries `names` (path parameters), as a new map.
vaxo_core::Json without(const vaxo_core::Json& params, std::initializer_list<const char*> names);

}  // namespace vaxo_server_plugins::google_mail::services
