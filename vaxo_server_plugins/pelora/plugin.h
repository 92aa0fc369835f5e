#pragma once
// Pelora plug-in ("pelora"): connects a user's account of the Pelora HR service (one tenant per
// connection) by the OAuth2 authorization-code flow, keeps the service's token answer and the
// tenant as the integration's credential text, renews the tokens whenever an integration is
// read, and offers the account's profile as a route.
//
// Settings (constants.h), read at each use:
//   PELORA_AUTHORIZATION_URL   the authorization endpoint (required)
//   PELORA_BASE_URL            the API base; tokens at "/oauth/token" (required)
//   PELORA_API_VERSION         API version segment, default "v1"
//   PELORA_CLIENT_ID, PELORA_CLIENT_SECRET   the OAuth2 client
//   VAXO_API_URL               base of the redirect URI
//
// Routes, in registration order: the seven integration routes of the base (common/plugin.h),
// then POST "/userinfo" (router.h).
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "vaxo_core/host.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/common/plugin.h"
#include "vaxo_server_plugins/pelora/constants.h"
#include "vaxo_server_plugins/pelora/router.h"

namespace vaxo_server_plugins::pelora {

class PeloraPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  static constexpr int DEFAULT_TIMEOUT = 10;

  // Keeps the services and builds the integration helper (300 s states); setup() registers
  // the routes.
  explicit PeloraPlugin(const vaxo_core::HostServices& services);

  std::string name() const override { return kPluginName; }
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Pelora API plugin"; }

  // The integration routes, then the router's routes.
  void setup() override;

  // PELORA_AUTHORIZATION_URL, PELORA_BASE_URL (ServiceUnavailableError naming an unset one),
  // PELORA_API_VERSION ("v1").
  std::string authorization_url() const;
  std::string base_url() const;
  std::string api_version() const;

  // ---- OAuth2 ----------------------------------------------------------------------------
  // The authorization URL: the setting, "?" and the form-encoded response_type "code",
  // client_id, redirect_uri, scope "all" and the state (300 s, one use).
  std::string initialize_authorization(const std::string& callback_url,
                                       const common::ExposedDefaultHeaders& headers) override;
  // Always throws vaxo_core::NotImplementedError("Custom configuration not supported by this plugin").
  vaxo_core::Json initialize_custom_configuration(const vaxo_core::Json& configuration,
                                                  const common::ExposedDefaultHeaders& headers) override;
  // Exchanges "code" for the tenant of "tenant", identifies the account, stores the
  // integration ("<email>_<tenant>") and answers its user identifier. Throws
  // UnauthorizedException("Tenant parameter missing from callback") without a tenant and
  // std::invalid_argument for a tenant holding control characters (before any call), and the
  // errors of the two calls; nothing is stored on any failure.
  std::optional<std::string> success_authorize_callback(const vaxo_core::Json& params) override;

  // ---- integrations ----------------------------------------------------------------------
  bool user_has_integration(const common::ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;
  // The record with renewed tokens (renewed at every read). UnauthorizedException for a client
  // without can_get_integrations (before the store is asked); IntegrationDoesNotExistException;
  // the refresh's errors (vaxo_core::ExpiredTokenError after deleting an expired integration).
  vaxo_core::Json get_integration(const std::string& user_identifier,
                                  const common::ExposedDefaultHeaders& headers) override;
  // Deletes the record; nothing is revoked at the HR service.
  void remove_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;

  // Replaces the default credential (none by default).
  void with_authentication_scheme(AuthSchemePtr scheme);

  // ---- steps, public for tests -----------------------------------------------------------
  // VAXO_API_URL + authorize_callback_url(), joined as they are.
  std::string _get_redirect_uri() const;
  // ServiceUnavailableError (503) naming PELORA_CLIENT_ID and PELORA_CLIENT_SECRET, or
  // VAXO_API_URL, when one is unset (common/oauth_client.h).
  void _require_oauth_client() const;
  // The token answer with "tenant" set. UnauthorizedException("Failed to exchange code for
  // token: <body>") for any status but 200 (another 2xx: "unexpected status <N>", its body
  // unquoted since it may hold tokens).
  vaxo_core::Json _get_token(const std::optional<std::string>& code, const std::string& tenant) const;
  // "<email>_<tenant>". UnauthorizedException("Failed to get user info: ...") for any status
  // but 200 and for an answer without a text "email".
  std::string _get_user_identifier(const std::string& access_token, const std::string& tenant) const;

  const std::shared_ptr<vaxo_core::ConfigService> config;
  const std::shared_ptr<vaxo_core::CacheService> cache;
  const std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const common::helper::HeaderHelper header_helper;
  std::unique_ptr<PeloraApiRoutes> routes;

 private:
  void _set_routes();

  std::atomic<AuthSchemePtr> auth_scheme_;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<PeloraPlugin> make_pelora_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::pelora
