#pragma once
// Cursor Analytics Plugin ("cursor_analytics"): a user stores a Cursor team API key as a
// custom configuration (under a user identifier of the user's choosing; the key is not tried at
// Cursor) and reads the team's daily usage and spending from the Cursor team API.
//
// Settings (constants.h): CURSOR_API_BASE_URL, the Cursor team API base, read at each request.
//
// Routes, in registration order: the seven integration routes of the base (common/plugin.h;
// "/auth-schema" offers only the custom configuration CursorAnalyticsConfig), then
// POST "/get_daily_usage" and POST "/get_team_spend" (routes/analytics.h).
#include <memory>
#include <optional>
#include <string>

#include "vaxo_core/host.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/custom_configuration/plugin.h"
#include "vaxo_server_plugins/cursor_analytics/constants.h"
#include "vaxo_server_plugins/cursor_analytics/router.h"

namespace vaxo_server_plugins::cursor_analytics {

class CursorAnalyticsPlugin : public custom_configuration::CustomConfigurationPlugin {
 public:
  explicit CursorAnalyticsPlugin(const vaxo_core::HostServices& services);

  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Cursor Analytics API plugin for usage and spending data"; }

  // The integration routes, then the router's routes.
  void setup() override;

  // One custom entry: the form of CursorAnalyticsConfig.
  common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // The integration operations are the base's (custom_configuration/plugin.h): OAuth2 answers
  // vaxo_core::NotImplementedError; a configuration is stored as given (the key under the
  // caller's user identifier; nothing is tried at Cursor), a store failure being
  // vaxo_core::ValueError("Failed to create Cursor Analytics integration: <reason>"); reading
  // answers the stored record, key included, to clients with can_get_integrations only.

  std::unique_ptr<CursorAnalyticsRouter> routes;

 protected:
  custom_configuration::StoredConfiguration _read_configuration(const vaxo_core::Json& configuration) const override;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<CursorAnalyticsPlugin> make_cursor_analytics_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::cursor_analytics
