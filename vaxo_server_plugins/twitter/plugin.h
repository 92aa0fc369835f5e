#pragma once
// Twitter Server Plugin: connects a user's X account by OAuth2 with PKCE (S256), keeps the
// tokens as the integration's credential, and offers the X API reads as routes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/host.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/common/plugin.h"
#include "vaxo_server_plugins/twitter/router.h"

namespace vaxo_server_plugins::twitter {

class TwitterApiPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  static constexpr const char* NAME = "twitter";
  static constexpr std::size_t DEFAULT_CODE_VERIFIER_LENGTH = 64;
  static constexpr int DEFAULT_TIMEOUT = 10;
  // The cache entry of a pending code verifier lives as long as the OAuth2 state.
  static constexpr long long CODE_VERIFIER_TTL = common::helper::IntegrationHelper::DEFAULT_STATE_TTL;
  // The state member that binds the pending code verifier (a random id, not the verifier).
  static constexpr const char* VERIFIER_BINDING_KEY = "verifier_id";

  static const std::vector<std::string>& auth_scopes();

  // Keeps the services and builds the helpers; setup() registers the routes.
  explicit TwitterApiPlugin(const vaxo_core::HostServices& services);

  std::string name() const override { return NAME; }
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Twitter API plugin"; }

  // The integration routes, then the tweet and user routes.
  void setup() override;

  // ---- OAuth2 with PKCE ------------------------------------------------------------------
  std::string initialize_authorization(const std::string& callback_url,
                                       const common::ExposedDefaultHeaders& headers) override;
  // Always throws vaxo_core::NotImplementedError("Custom configuration not supported by this plugin").
  vaxo_core::Json initialize_custom_configuration(const vaxo_core::Json& configuration,
                                                  const common::ExposedDefaultHeaders& headers) override;
  // Exchanges the code (with the pending verifier), identifies the X account, stores the
  // integration and answers its username.
  std::optional<std::string> success_authorize_callback(const vaxo_core::Json& params) override;

  // ---- integrations ----------------------------------------------------------------------
  bool user_has_integration(const common::ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;
  vaxo_core::Json get_integration(const std::string& user_identifier,
                                  const common::ExposedDefaultHeaders& headers) override;
  // Revokes the stored tokens at X (the access token, then the refresh token when there is
  // one) and deletes the record.
  void remove_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;

  // ---- steps, public for tests -----------------------------------------------------------
  std::string _get_redirect_uri() const;
  static std::string _create_code_challenge(const std::string& verifier);
  static std::string _create_code_verifier();
  static std::string code_verifier_key(const std::string& binding);
  vaxo_core::Json _get_token(const std::string& code, const std::string& code_verifier) const;
  std::string _get_twitter_user_identifier(const std::string& access_token) const;
  void _revoke_access_token(const std::string& access_token, const std::optional<std::string>& refresh_token) const;

  std::shared_ptr<vaxo_core::ConfigService> config;
  std::shared_ptr<vaxo_core::CacheService> cache;
  std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service;
  std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  // The plug-in has no default credential; the router receives a getter of this.
  std::shared_ptr<::vaxo_server_plugins::auth::AuthenticationScheme> auth_scheme;
  common::helper::HeaderHelper header_helper;
  std::unique_ptr<TwitterApiRoutes> routes;

 private:
  void _set_routes();
};

// The record as the read route shows it.
vaxo_core::Json integration_to_json(const vaxo_core::ThirdPartyIntegrationAuth& record);

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<TwitterApiPlugin> make_twitter_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::twitter
