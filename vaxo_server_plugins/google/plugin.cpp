/*
 * Builds the Google plug-in in two steps: the constructor takes the host's services and fixes the
 * OAuth client in client_config, then setup() creates the integration helper and the routes.
 * make_google_plugin() runs both in that order.
 */
#include "vaxo_server_plugins/google/plugin.h"

#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google/constants.h"

namespace vaxo_server_plugins::google {

using vaxo_core::Json;

// header_helper is built from two other members, so it must stay declared after them: members are
// initialised in declaration order.
GoogleApiPlugin::GoogleApiPlugin(const vaxo_core::HostServices& services)
    : config(services.config),
      cache(services.cache),
      client_aware_service(services.client_aware_service),
      verify_token_service(services.verify_token_service),
      third_party_integration_service(services.third_party_integration_service),
      header_helper(client_aware_service, verify_token_service) {
  // Validates every setting read there, so a time-out below 1 stops the plug-in from being made.
  const GoogleSettings settings = GoogleSettings::from_config(*config);
  client_config = Json{{"web",
                        {{"client_id", settings.client_id},
                         {"client_secret", settings.client_secret},
                         {"auth_uri", settings.auth_uri},
                         {"token_uri", settings.token_uri}}}};
}

std::string GoogleApiPlugin::name() const { return kGooglePluginName; }

std::vector<std::string> GoogleApiPlugin::scope() const {
  return {"openid", "https://www.googleapis.com/auth/userinfo.email",
          "https://www.googleapis.com/auth/userinfo.profile"};
}

void GoogleApiPlugin::setup() {
  // Made here rather than in the constructor so that a derived plug-in's name() holds.
  integration_helper = std::make_shared<common::helper::IntegrationHelper>(
      name(), cache, third_party_integration_service, verify_token_service, client_aware_service,
      DEFAULT_TOKEN_LENGTH, common::helper::IntegrationHelper::DEFAULT_STATE_TTL);
  common::ThirdPartyIntegrationPlugin::setup();
  // Virtual, like name(): called from the constructor it would not reach a derived plug-in's
  // override.
  _set_routes();
}

// The lambda holds a bare `this`, so it must not be called after the plug-in is gone. It loads the
// scheme at each call, which lets a later replacement take effect.
GetDefaultAuthScheme GoogleApiPlugin::default_auth_scheme_function() const {
  return [this] { return auth_scheme(); };
}

void GoogleApiPlugin::_set_routes() {
  routes = GoogleApiRoutes::make<GoogleApiRoutes>(router, default_auth_scheme_function(), client_aware_service,
                                                  verify_token_service, third_party_integration_service, cache,
                                                  config);
}

// An atomic swap: a request running at the same time gets either the old scheme or the new one.
void GoogleApiPlugin::with_authentication_scheme(AuthSchemePtr scheme) {
  auth_scheme_.store(std::move(scheme));
}

Json GoogleApiPlugin::initialize_custom_configuration(const Json&, const common::ExposedDefaultHeaders&) {
  throw vaxo_core::NotImplementedError("Custom configuration not supported by this plugin");
}

std::shared_ptr<GoogleApiPlugin> make_google_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<GoogleApiPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::google
