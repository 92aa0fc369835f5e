#include "vaxo_server_plugins/cursor_analytics/plugin.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/cursor_analytics/config.h"

namespace vaxo_server_plugins::cursor_analytics {

using vaxo_core::Json;

CursorAnalyticsPlugin::CursorAnalyticsPlugin(const vaxo_core::HostServices& services)
    : CustomConfigurationPlugin(
          services,
          {.name = kPluginName,
           .oauth2_refusal = "OAuth2 authorization not supported by this plugin. Provide a custom configuration with "
                             "API key instead.",
           .callback_refusal =
               "OAuth2 authorization not supported by this plugin. Use initialize_custom_configuration instead.",
           .store_failure = "Failed to create Cursor Analytics integration: ",
           .reading_needs_can_get_integrations = true,
           .reading_shows_credential = true,
           .missing_default_account = std::nullopt}) {}

void CursorAnalyticsPlugin::setup() {
  common::ThirdPartyIntegrationPlugin::setup();
  routes = std::make_unique<CursorAnalyticsRouter>(router, client_aware_service, token_service,
                                                   third_party_integration_service, config);
}

common::auth::PluginAuthenticationSchemeResponse CursorAnalyticsPlugin::available_auth_schemes() const {
  common::auth::PluginAuthenticationSchemeResponse response;
  response.supported_auth_types.emplace_back(common::auth::CustomAuthenticationScheme::of<CursorAnalyticsConfig>());
  return response;
}

custom_configuration::StoredConfiguration CursorAnalyticsPlugin::_read_configuration(const Json& configuration) const {
  const auto record = vaxo_model::parse<CursorAnalyticsConfig>(configuration);
  return {.user_identifier = record.user_identifier, .auth_string = record.api_key};
}

std::shared_ptr<CursorAnalyticsPlugin> make_cursor_analytics_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<CursorAnalyticsPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::cursor_analytics
