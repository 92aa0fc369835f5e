#include "vaxo_server_plugins/github_copilot_analytics/plugin.h"

#include <exception>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/integration.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/common/auth/custom.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/github_copilot_analytics/config.h"
#include "vaxo_server_plugins/github_copilot_analytics/constants.h"

namespace vaxo_server_plugins::github_copilot_analytics {

using vaxo_core::Json;

GithubCopilotAnalyticsPlugin::GithubCopilotAnalyticsPlugin(const vaxo_core::HostServices& services)
    : CustomConfigurationPlugin(
          services,
          {.name = kCopilotPluginName,
           .oauth2_refusal = "OAuth2 authorization not supported by this plugin. Provide a custom configuration with "
                             "GitHub token and organization instead.",
           .callback_refusal =
               "OAuth2 authorization not supported by this plugin. Use initialize_custom_configuration instead.",
           .store_failure = "Failed to create GitHub Copilot Analytics integration: ",
           .reading_needs_can_get_integrations = false,
           .reading_shows_credential = false,
           .missing_default_account = "DEFAULT"}) {}

void GithubCopilotAnalyticsPlugin::setup() {
  ThirdPartyIntegrationPlugin::setup();
  routes = std::make_unique<GithubCopilotAnalyticsRouter>(router, client_aware_service, token_service,
                                                          third_party_integration_service, config);
}

common::auth::PluginAuthenticationSchemeResponse GithubCopilotAnalyticsPlugin::available_auth_schemes() const {
  common::auth::PluginAuthenticationSchemeResponse response;
  response.supported_auth_types.emplace_back(common::auth::CustomAuthenticationScheme::of<GithubCopilotAnalyticsConfig>());
  return response;
}

custom_configuration::StoredConfiguration GithubCopilotAnalyticsPlugin::_read_configuration(
    const Json& configuration) const {
  const auto record = vaxo_model::parse<GithubCopilotAnalyticsConfig>(configuration);
  return {.user_identifier = record.organization, .auth_string = record.github_token};
}

std::shared_ptr<GithubCopilotAnalyticsPlugin> make_github_copilot_analytics_plugin(
    const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<GithubCopilotAnalyticsPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::github_copilot_analytics
