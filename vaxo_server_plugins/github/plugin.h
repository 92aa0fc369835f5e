#pragma once
// Github Server Plugin: connects a user's GitHub account by GitHub's OAuth2 web flow, keeps the
// access token as the integration's credential, and holds the default GitHub credential of
// master-key callers.
//
// Settings (see github/constant.h):
//   GITHUB_API_KEY         the default GitHub token, read once when the plug-in is made; empty:
//                          master-key requests are answered 503
//   GITHUB_CLIENT_ID, GITHUB_CLIENT_SECRET   the OAuth application, read at each use
//   VAXO_API_URL           base of the redirect URI, read at each use
//   GITHUB_WEB_BASE_URL    base of the authorize and token endpoints
//   GITHUB_API_BASE_URL    base of "/user" and of the grant revocation
//
// Routes, in registration order: the seven integration routes of the base
// (common/plugin.h), then the route groups that GithubApiRoutes builds (router.h), the
// administrative POST "/admin/revoke_integrations" last.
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
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/router.h"

namespace vaxo_server_plugins::github {

// Github API Plugin.
class GithubApiPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  static constexpr const char* NAME = kGithubPluginName;

  // "repo", "project", "read:user", "read:org".
  static const std::vector<std::string>& auth_scopes();

  // Reads the GitHub settings (GithubSettings::from_config) and GITHUB_API_KEY, and builds the
  // helpers and the default credential; setup() registers the routes. Configuration errors
  // propagate. An empty GITHUB_API_KEY does not stop the plug-in.
  explicit GithubApiPlugin(const vaxo_core::HostServices& services);

  std::string name() const override { return NAME; }
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Github API plugin"; }

  // The integration routes, then GithubApiRoutes.
  void setup() override;

  // The default credential of master-key requests, as last stored; safe from any thread.
  std::shared_ptr<auth::AuthenticationScheme> auth_scheme() const { return auth_scheme_.load(); }
  // Replaces the default credential; requests that already hold the previous one keep it.
  void with_authentication_scheme(std::shared_ptr<auth::AuthenticationScheme> scheme);

  // ---- OAuth2 web flow (plugin_oauth.cpp) ------------------------------------------------
  // GITHUB_WEB_BASE_URL + "/login/oauth/authorize?" + client_id, redirect_uri, scope, state.
  std::string initialize_authorization(const std::string& callback_url,
                                       const common::ExposedDefaultHeaders& headers) override;
  // Always throws vaxo_core::NotImplementedError("Custom configuration not supported by this plugin").
  vaxo_core::Json initialize_custom_configuration(const vaxo_core::Json& configuration,
                                                  const common::ExposedDefaultHeaders& headers) override;
  // Exchanges "code", reads the login from "/user", stores the integration (the token as its
  // credential, "scope" split at ",") and answers the login. Throws on a state without
  // client or user UUID, a failed request, a token answer without "access_token" (before
  // "/user") or "scope", an identity without "login", and a failed store.
  std::optional<std::string> success_authorize_callback(const vaxo_core::Json& params) override;

  std::string _get_redirect_uri() const;
  // Throws vaxo_core::ServiceUnavailableError (503) naming the settings when GITHUB_CLIENT_ID,
  // GITHUB_CLIENT_SECRET or VAXO_API_URL is not set (common/oauth_client.h).
  void _require_oauth_client() const;
  // The token endpoint's JSON answer. Throws vaxo_http errors (an error status included).
  vaxo_core::Json _get_github_access_token(const std::string& code) const;
  // "login" of GitHub's "/user" for the token. Throws vaxo_http errors.
  std::string _get_github_user_identifier(const std::string& token) const;

  // ---- integrations (plugin_integrations.cpp) --------------------------------------------
  bool user_has_integration(const common::ExposedDefaultHeaders& headers) override;
  // IntegrationDoesNotExistException when the store has no such integration.
  void select_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;
  // UnauthorizedException("Client is not authorized to get integrations") for a client
  // without that right; IntegrationDoesNotExistException when there is no such record.
  vaxo_core::Json get_integration(const std::string& user_identifier,
                                  const common::ExposedDefaultHeaders& headers) override;
  // Revokes the grant at GitHub, then deletes the record. A 404 from GitHub counts as revoked;
  // any other failure of the revocation propagates and the record is kept.
  void remove_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;

  const std::shared_ptr<vaxo_core::ConfigService> config;
  const std::shared_ptr<vaxo_core::CacheService> cache;
  const std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<vaxo_core::VerifyTokenService> token_service;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  // GITHUB_API_KEY as read at construction.
  const std::string api_key;
  const common::helper::HeaderHelper header_helper;
  std::unique_ptr<GithubApiRoutes> routes;

 private:
  std::atomic<std::shared_ptr<auth::AuthenticationScheme>> auth_scheme_;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<GithubApiPlugin> make_github_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::github
