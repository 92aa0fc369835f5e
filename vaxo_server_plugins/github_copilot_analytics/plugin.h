#pragma once
// GitHub Copilot Analytics Plugin ("github_copilot_analytics"): a user connects a GitHub token
// and an organisation as a custom configuration (OAuth2 is refused) and manages the
// organisation's Copilot seats.
//
// Settings: GITHUB_API_BASE_URL (see constants.h).
// Routes, in registration order:
//   the integration routes of ThirdPartyIntegrationPlugin (common/plugin.h), then
//   POST /add_user, POST /remove_user, POST /get_seat_info (routes/copilot.h).
// The integration's user identifier is the organisation, its credential the token; reading an
// integration never answers the token.
#include <memory>
#include <optional>
#include <string>

#include "vaxo_core/host.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/common/plugin.h"
#include "vaxo_server_plugins/github_copilot_analytics/router.h"

namespace vaxo_server_plugins::github_copilot_analytics {

// GitHub Copilot Analytics Plugin.
class GithubCopilotAnalyticsPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  explicit GithubCopilotAnalyticsPlugin(const vaxo_core::HostServices& services);

  std::string name() const override { return kName; }
  std::string version() const override { return "0.1.0"; }
  std::string description() const override {
    return "GitHub Copilot Analytics API plugin for managing users and seats";
  }

  // The integration routes, then the seat routes.
  void setup() override;

  // One custom entry whose form is GithubCopilotAnalyticsConfig.
  common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // Both throw vaxo_core::NotImplementedError: OAuth2 is not offered.
  std::string initialize_authorization(const std::string& callback_url,
                                       const handler::ExposedDefaultHeaders& headers) override;
  std::optional<std::string> success_authorize_callback(const vaxo_core::Json& params) override;

  // Stores the token and organisation: {"integration_id", "user_identifier"}. Throws the
  // HeaderHelper's errors, vaxo_model::ValidationError for a bad configuration, and
  // std::invalid_argument("Failed to create GitHub Copilot Analytics integration: ...") when
  // the store refuses or fails.
  vaxo_core::Json initialize_custom_configuration(const vaxo_core::Json& configuration,
                                                  const handler::ExposedDefaultHeaders& headers) override;

  // The store alone; IntegrationDoesNotExistException naming the organisation when missing.
  bool user_has_integration(const handler::ExposedDefaultHeaders& headers) override;
  // The record without its auth_string.
  vaxo_core::Json get_integration(const std::string& user_identifier,
                                  const handler::ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;
  // Deletes the stored record only; the token is not revoked at GitHub.
  void remove_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;

  std::shared_ptr<vaxo_core::ConfigService> config;
  std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  std::shared_ptr<vaxo_core::VerifyTokenService> token_service;
  std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  common::helper::HeaderHelper header_helper;
  std::unique_ptr<GithubCopilotAnalyticsRouter> routes;

 private:
  static constexpr const char* kName = "github_copilot_analytics";
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<GithubCopilotAnalyticsPlugin> make_github_copilot_analytics_plugin(
    const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::github_copilot_analytics
