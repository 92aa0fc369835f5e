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
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/common/plugin.h"
#include "vaxo_server_plugins/cursor_analytics/constants.h"
#include "vaxo_server_plugins/cursor_analytics/router.h"

namespace vaxo_server_plugins::cursor_analytics {

class CursorAnalyticsPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  explicit CursorAnalyticsPlugin(const vaxo_core::HostServices& services);

  std::string name() const override { return kPluginName; }
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Cursor Analytics API plugin for usage and spending data"; }

  // The integration routes, then the router's routes.
  void setup() override;

  // One custom entry: the form of CursorAnalyticsConfig.
  common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // Always throw vaxo_core::NotImplementedError (OAuth2 is not offered).
  std::string initialize_authorization(const std::string& callback_url,
                                       const common::ExposedDefaultHeaders& headers) override;
  std::optional<std::string> success_authorize_callback(const vaxo_core::Json& params) override;

  // Stores the key as given and answers {"integration_id", "user_identifier"}. The caller is
  // identified first (HeaderHelper's errors); a configuration that does not fit
  // CursorAnalyticsConfig throws vaxo_model::ValidationError; any later failure (the store's
  // refusal included) throws vaxo_core::ValueError("Failed to create Cursor Analytics
  // integration: <reason>").
  vaxo_core::Json initialize_custom_configuration(const vaxo_core::Json& configuration,
                                                  const common::ExposedDefaultHeaders& headers) override;

  bool user_has_integration(const common::ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;
  // The stored record, key included. UnauthorizedException for a client without
  // can_get_integrations (before the store is asked); IntegrationDoesNotExistException.
  vaxo_core::Json get_integration(const std::string& user_identifier,
                                  const common::ExposedDefaultHeaders& headers) override;
  // Deletes the record; nothing is revoked at Cursor.
  void remove_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;

  const std::shared_ptr<vaxo_core::ConfigService> config;
  const std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<vaxo_core::VerifyTokenService> token_service;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const common::helper::HeaderHelper header_helper;
  std::unique_ptr<CursorAnalyticsRouter> routes;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<CursorAnalyticsPlugin> make_cursor_analytics_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::cursor_analytics
