// The Google plug-in's operations on a user's stored integrations: read (with the token
// refreshed), select, test, and remove (with the token revoked at Google).
#include <chrono>
#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/google/auth/stored_token.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google/constants.h"
#include "vaxo_server_plugins/google/plugin.h"

namespace vaxo_server_plugins::google {

using vaxo_core::Json;

namespace {

// A token this close to its expiry is refreshed on read, so that a caller does not get one
// that runs out during its next call.
constexpr std::chrono::seconds kRefreshMargin{225};

constexpr int kStatusBadRequest = 400;

TimePoint now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

}  // namespace

bool GoogleApiPlugin::user_has_integration(const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  return integration_helper->has_integration(client.id, user_id);
}

void GoogleApiPlugin::select_integration(const std::string& user_identifier,
                                         const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  integration_helper->select_integration(user_identifier, client.id, user_id);
}

Json GoogleApiPlugin::get_integration(const std::string& user_identifier,
                                      const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  if (!client.can_get_integrations)
    throw vaxo_core::UnauthorizedException("Client is not authorized to get integrations");
  const auto integration = integration_helper->get_integration_by_name(user_identifier, client.id, user_id);
  return vaxo_core::to_json(_refresh_integration_auth_token(integration));
}

vaxo_core::ThirdPartyIntegrationAuth GoogleApiPlugin::_refresh_integration_auth_token(
    const vaxo_core::ThirdPartyIntegrationAuth& integration) {
  // Parse failures and an unreadable expiry reach the caller.
  const StoredGoogleToken stored = read_stored_token(integration.auth_string);
  OAuthUserCredential credential(stored.access_token, stored.refresh_token, client_setting("token_uri"),
                                 client_setting("client_id"), client_setting("client_secret"),
                                 stored.expiry);
  // No access token, or a known expiry within the margin; no expiry never counts as expired.
  if (!credential.needs_refresh(now() + kRefreshMargin)) return integration;
  try {
    credential.refresh(vaxo_http::Client());
    const std::string text = write_stored_token({credential.token(), credential.refresh_token(), credential.expiry()});
    return third_party_integration_service->update_integration_auth(integration, text, integration.auth_scopes);
  } catch (const std::exception& e) {
    // Logged, not thrown: the caller gets the stored record.
    vaxo_core::get_logger("vaxo_server_plugins.google")->warn("Error refreshing token {}", e.what());
    return integration;
  }
}

void GoogleApiPlugin::_revoke_google_access_token(const std::string& token) const {
  const GoogleSettings settings = GoogleSettings::from_config(*config);
  vaxo_http::Options options;
  options.timeout = kGoogleTokenTimeout;
  // The token travels in the form body only, never in the URL.
  const auto response = vaxo_http::Client().post(settings.revoke_uri, vaxo_http::Body::form({{"token", token}}), options);
  if (response.ok()) return;
  if (response.status == kStatusBadRequest) {
    // Already invalid (expired or revoked earlier): nothing left to revoke.
    const Json answer = vaxo_json::parse_or_discarded(response.body);
    if (answer.is_object() && answer.value("error", Json()) == "invalid_token") return;
  }
  throw GoogleApiError::from_response(response);
}

void GoogleApiPlugin::remove_integration(const std::string& user_identifier,
                                         const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  try {
    const auto integration = integration_helper->get_integration_by_name(user_identifier, client.id, user_id);
    // Revoking the refresh token ends the whole grant, its access tokens included; an access
    // token alone is revoked only when no refresh token was stored. Nothing else of the
    // stored text is read: a damaged expiry must not keep the record for ever.
    _revoke_google_access_token(stored_revocable_token(integration.auth_string));
    third_party_integration_service->delete_integration(client.id, user_id, name(), integration.user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    throw common::IntegrationDoesNotExistException(name(), user_identifier);
  }
}

}  // namespace vaxo_server_plugins::google
