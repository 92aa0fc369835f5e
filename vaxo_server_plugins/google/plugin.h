#pragma once
// Google API Plugin ("google"): connects a user's Google account by Google's OAuth 2.0
// authorization-code flow (offline access), keeps the account's tokens as the integration's
// stored token text, refreshes them when an integration is read and revokes them at Google
// when one is removed. Base of the Drive, Docs and Mail plug-ins, which change name(), scope()
// and _set_routes().
//
// Settings (see google/constants.h):
//   GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET   the OAuth client, read once when the plug-in is
//                          made; either empty: starting a connection answers 503
//   VAXO_API_URL           base of the redirect URI, read at each use
//   GOOGLE_AUTH_URI, GOOGLE_TOKEN_URI   authorization and token endpoints (client_config)
//   GOOGLE_REVOKE_URI      token revocation endpoint, read at each removal
//   GOOGLE_OAUTH2_API_BASE_URL   base of the userinfo request of a new connection
//
// Routes, in registration order: the seven integration routes of the base (common/plugin.h),
// then the route groups of the route set that _set_routes() builds (router.h: POST "/userinfo").
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/host.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/common/plugin.h"
#include "vaxo_server_plugins/google/router.h"

namespace vaxo_server_plugins::google {

// Google API plugin.
class GoogleApiPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  // Random bytes of an OAuth2 state code.
  static constexpr std::size_t DEFAULT_TOKEN_LENGTH = 16;

  // Builds the integration helper (16-byte states, 300 s), the header helper and client_config
  // (GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET as they are now); setup() registers the routes.
  explicit GoogleApiPlugin(const vaxo_core::HostServices& services);

  std::string name() const override;
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Google API plugin"; }
  // "openid" and Google's userinfo.email and userinfo.profile scopes; derived plug-ins add theirs.
  virtual std::vector<std::string> scope() const;

  // The integration routes, then _set_routes().
  void setup() override;

  // The default credential of master-key requests, as last set (null until then).
  AuthSchemePtr auth_scheme() const { return auth_scheme_.load(); }
  // Replaces the default credential; the route set's next master-key request gets it.
  void with_authentication_scheme(AuthSchemePtr scheme);

  // ---- connecting an account (plugin_oauth.cpp) ------------------------------------------
  // Google's authorization URL: response_type "code", client_id, redirect_uri, the scopes
  // joined by " ", the state, access_type "offline", include_granted_scopes "false", prompt
  // "consent". The caller lookup's errors come first; then vaxo_core::ServiceUnavailableError
  // when GOOGLE_CLIENT_ID or GOOGLE_CLIENT_SECRET is empty; no state is stored on either.
  std::string initialize_authorization(const std::string& callback_url,
                                       const common::ExposedDefaultHeaders& headers) override;
  // Always throws vaxo_core::NotImplementedError("Custom configuration not supported by this plugin").
  vaxo_core::Json initialize_custom_configuration(const vaxo_core::Json& configuration,
                                                  const common::ExposedDefaultHeaders& headers) override;
  // Exchanges "code", reads the account's e-mail, stores the integration (the stored token
  // text; as scopes those Google reports granted, else those requested) and answers the e-mail. Throws on a state without client or user UUID, a refused or failed exchange, an
  // identity answer without "email", and a failed store (nothing is stored before that).
  std::optional<std::string> success_authorize_callback(const vaxo_core::Json& params) override;

  // VAXO_API_URL + authorize_callback_url(), joined as they are.
  std::string _get_redirect_uri() const;
  // Throws vaxo_core::ServiceUnavailableError (503) naming the settings when the OAuth client or
  // VAXO_API_URL is not set (common/oauth_client.h).
  void _require_oauth_client() const;
  // "email" of Google's userinfo answer for the access token. Throws GoogleApiError.
  std::string _get_google_user_identifier(const std::string& token) const;

  // ---- integrations (plugin_integrations.cpp) --------------------------------------------
  bool user_has_integration(const common::ExposedDefaultHeaders& headers) override;
  // IntegrationDoesNotExistException when the store has no such integration.
  void select_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;
  // UnauthorizedException("Client is not authorized to get integrations") for a client
  // without that right; IntegrationDoesNotExistException when there is no such record. The
  // record, refreshed first when its token is missing or expired (_refresh_integration_auth_token).
  vaxo_core::Json get_integration(const std::string& user_identifier,
                                  const common::ExposedDefaultHeaders& headers) override;
  // Revokes the stored refresh token (else the access token) at Google, then deletes the
  // record. Google's 200, or 400 "invalid_token", counts as revoked; any other answer, a
  // time-out or a transport failure throws and keeps the record.
  void remove_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;

  // The record with a fresh token written back, or `integration` unchanged when its token is
  // valid or the refresh fails (then "Error refreshing token <error>" goes to standard output).
  // Throws for a stored token text that does not parse or an unreadable "expiry".
  vaxo_core::ThirdPartyIntegrationAuth _refresh_integration_auth_token(
      const vaxo_core::ThirdPartyIntegrationAuth& integration);
  // Asks Google to revoke `token`. Throws as remove_integration() describes.
  void _revoke_google_access_token(const std::string& token) const;

  const std::shared_ptr<vaxo_core::ConfigService> config;
  const std::shared_ptr<vaxo_core::CacheService> cache;
  const std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const common::helper::HeaderHelper header_helper;
  // {"web": {"client_id", "client_secret", "auth_uri", "token_uri"}}.
  vaxo_core::Json client_config;
  std::unique_ptr<GoogleApiRoutes> routes;

 protected:
  // Builds the route set; derived plug-ins build their own kind.
  virtual void _set_routes();
  // The route set's default-credential function: this plug-in's auth_scheme() at the call.
  GetDefaultAuthScheme default_auth_scheme_function() const;

 private:
  // A text of client_config's "web" entry ("client_id", "client_secret", "auth_uri", "token_uri").
  std::string client_setting(const char* key) const { return client_config.at("web").at(key).get<std::string>(); }

  std::atomic<AuthSchemePtr> auth_scheme_;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<GoogleApiPlugin> make_google_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::google
