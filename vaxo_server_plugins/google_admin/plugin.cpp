#include "vaxo_server_plugins/google_admin/plugin.h"

#include <spdlog/spdlog.h>

#include <utility>
#include <variant>

#include "vaxo_server_plugins/google/auth/service_account.h"
#include "vaxo_server_plugins/google/constants.h"

namespace vaxo_server_plugins::google_admin {

using vaxo_core::Json;

GoogleAdminApiPlugin::GoogleAdminApiPlugin(const vaxo_core::HostServices& services)
    : scope(std::make_shared<const std::vector<std::string>>(
          std::vector<std::string>{"https://www.googleapis.com/auth/admin.directory.group.readonly"})),
      client_aware_service(services.client_aware_service),
      verify_token_service(services.verify_token_service),
      config(services.config) {
  if (!config) return;
  if (const auto problem = google::auth::service_account_key_problem(*config)) {
    spdlog::warn("{}: POST /connectors/{}/list_groups answers 503 until it holds a usable key", *problem,
                 kGoogleAdminPluginName);
  }
}

void GoogleAdminApiPlugin::setup() {
  common::ThirdPartyIntegrationPlugin::setup();
  routes_ = std::make_unique<GoogleAdminApiRoutes>(scope, router, config, client_aware_service, verify_token_service);
}

std::string GoogleAdminApiPlugin::initialize_authorization(const std::string&, const common::ExposedDefaultHeaders&) {
  return {};
}

Json GoogleAdminApiPlugin::_handle_initialize_authorization(const common::AuthorizationRequest& request,
                                                            const common::ExposedDefaultHeaders& headers) {
  // No OAuth2 flow: there is no authorization URL to give.
  if (std::holds_alternative<common::Oauth2AuthorizationRequest>(request)) return Json{{"url", nullptr}};
  return common::ThirdPartyIntegrationPlugin::_handle_initialize_authorization(request, headers);
}

Json GoogleAdminApiPlugin::initialize_custom_configuration(const Json&, const common::ExposedDefaultHeaders&) {
  return nullptr;
}

std::optional<std::string> GoogleAdminApiPlugin::success_authorize_callback(const Json&) { return std::nullopt; }

void GoogleAdminApiPlugin::remove_integration(const std::string&, const common::ExposedDefaultHeaders&) {}

bool GoogleAdminApiPlugin::user_has_integration(const common::ExposedDefaultHeaders&) { return true; }

void GoogleAdminApiPlugin::select_integration(const std::string&, const common::ExposedDefaultHeaders&) {}

Json GoogleAdminApiPlugin::get_integration(const std::string&, const common::ExposedDefaultHeaders&) {
  return nullptr;
}

std::shared_ptr<GoogleAdminApiPlugin> make_google_admin_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<GoogleAdminApiPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::google_admin
