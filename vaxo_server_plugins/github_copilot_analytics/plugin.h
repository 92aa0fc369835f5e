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
#include "vaxo_server_plugins/custom_configuration/plugin.h"
#include "vaxo_server_plugins/github_copilot_analytics/router.h"

namespace vaxo_server_plugins::github_copilot_analytics {

// GitHub Copilot Analytics Plugin.
class GithubCopilotAnalyticsPlugin : public custom_configuration::CustomConfigurationPlugin {
 public:
  explicit GithubCopilotAnalyticsPlugin(const vaxo_core::HostServices& services);

  std::string version() const override { return "0.1.0"; }
  std::string description() const override {
    return "GitHub Copilot Analytics API plugin for managing users and seats";
  }

  // The integration routes, then the seat routes.
  void setup() override;

  // One custom entry whose form is GithubCopilotAnalyticsConfig.
  common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // The integration operations are the base's (custom_configuration/plugin.h): OAuth2 answers
  // vaxo_core::NotImplementedError; a configuration stores the token under the organisation,
  // a store failure being vaxo_core::ValueError("Failed to create GitHub Copilot Analytics
  // integration: <reason>"); reading answers the record without its auth_string.

  std::unique_ptr<GithubCopilotAnalyticsRouter> routes;

 protected:
  custom_configuration::StoredConfiguration _read_configuration(const vaxo_core::Json& configuration) const override;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<GithubCopilotAnalyticsPlugin> make_github_copilot_analytics_plugin(
    const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::github_copilot_analytics
