/*
 * Builds the Gmail client for a user's credential and supplies the path and parameter helpers that
 * the Gmail services share. Construction goes from the credential to its settings and then to the
 * client, before the base object exists. For a call, the helpers check the caller's map, turn ids
 * into encoded segments and strip what does not belong in the body, so bad parameters fail before
 * a request is sent.
 */
#include "vaxo_server_plugins/google_mail/services/base.h"

#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/constants.h"
#include "vaxo_server_plugins/google_mail/constants.h"

namespace vaxo_server_plugins::google_mail::services {
namespace {

google::GoogleApiClient gmail_client(const google::auth::GoogleCredentials& credentials) {
  auto credential = credentials.get_credentials();
  const auto& config = credentials.config();
  // Without a configuration service both settings records fall back to their default-constructed
  // values. The address comes from the Gmail settings, the timeout from the general Google ones.
  const auto google = config ? google::GoogleSettings::from_config(*config) : google::GoogleSettings{};
  const auto gmail = config ? GoogleMailSettings::from_config(*config) : GoogleMailSettings{};
  return google::GoogleApiClient(std::move(credential), gmail.api_base_url + kGmailApiPath, google.api_timeout);
}

}  // namespace

vaxo_core::Json GmailUsersResource::get_profile() const { return client_.get(me_path(kGmailProfilePath)); }

vaxo_core::Json GmailSettingsResource::get_vacation() const { return client_.get(me_path(kGmailVacationPath)); }

vaxo_core::Json GmailSettingsResource::update_vacation(const vaxo_core::Json& body) const {
  return client_.call("PUT", me_path(kGmailVacationPath), vaxo_core::Json::object(), body);
}

vaxo_core::Json GmailSettingsResource::list_send_as() const { return client_.get(me_path(kGmailSendAsPath)); }

// gmail_client is a free function, so it can run before any member of this object has been
// initialised.
GoogleMailServiceBase::GoogleMailServiceBase(const google::auth::GoogleCredentials& credentials)
    : GoogleServiceBase(gmail_client(credentials)) {}

std::string me_path(std::string_view suffix) {
  std::string path = "/users/";
  path += kGmailUserId;
  path += suffix;
  return path;
}

void refuse_fixed_parameter(const vaxo_core::Json& params, const char* name) {
  // Presence alone is enough: a key whose value is null is refused too, whereas
  // required_path_segment treats null as missing.
  if (params.is_object() && params.contains(name)) {
    throw std::invalid_argument(std::string("Parameter \"") + name + "\" is set by the service");
  }
}

std::string required_path_segment(const vaxo_core::Json& params, const char* name) {
  const auto it = params.is_object() ? params.find(name) : params.end();
  // Params that are not an object are reported like a missing key. That test comes first, so the
  // iterator is read only when it points into an object.
  if (!params.is_object() || it == params.end() || it->is_null()) {
    throw std::invalid_argument(std::string("Missing required parameter \"") + name + "\"");
  }
  if (!it->is_string()) throw std::invalid_argument(std::string("Parameter \"") + name + "\" must be text");
  return google::path_segment(it->get<std::string>());
}

vaxo_core::Json send_body(const google::GoogleApiClient& client, std::string_view method, std::string_view path,
                          vaxo_core::Json body) {
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end();) {
      // erase returns the entry after the removed one, so the loop header must not advance as
      // well. For example, {"raw": "x", "threadId": null} is sent as {"raw": "x"}; nulls inside
      // nested values stay.
      it = it.value().is_null() ? body.erase(it) : std::next(it);
    }
  } else {
    // Anything but an object, null included, is replaced, so the request still carries {} as its
    // body.
    body = vaxo_core::Json::object();
  }
  return client.call(method, path, vaxo_core::Json::object(), std::optional<vaxo_core::Json>(std::move(body)));
}

vaxo_core::Json without(const vaxo_core::Json& params, std::initializer_list<const char*> names) {
  vaxo_core::Json out = vaxo_core::Json::object();
  // Params that are not an object give an empty map, not an error.
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    bool skip = false;
    // Compares the text of the names, not pointers. With "id" in `names`, {"id": "a", "format":
    // "full"} becomes {"format": "full"}.
    for (const char* name : names) skip = skip || it.key() == name;
    if (!skip) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace vaxo_server_plugins::google_mail::services
