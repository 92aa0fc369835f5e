#include "vaxo_server_plugins/cursor_analytics/router.h"

#include <utility>

#include "vaxo_server_plugins/custom_configuration/plugin.h"
#include "vaxo_server_plugins/cursor_analytics/routes/analytics.h"

namespace vaxo_server_plugins::cursor_analytics {

CursorAnalyticsRouter::CursorAnalyticsRouter(
    std::shared_ptr<handler::Router> router_, std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
    std::shared_ptr<vaxo_core::VerifyTokenService> token_service,
    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service_,
    std::shared_ptr<vaxo_core::ConfigService> config_)
    : router(std::move(router_)),
      header_helper(std::move(client_aware_service), std::move(token_service)),
      third_party_integration_service(std::move(third_party_integration_service_)),
      config(std::move(config_)) {
  _init_routes();
}

void CursorAnalyticsRouter::_init_routes() {
  // The handlers hold this object through the functions; the plug-in keeps both alive together.
  routes::CursorAnalyticsRoutes(
      router, [this](const handler::ExposedDefaultHeaders& headers) { return _get_auth_scheme(headers); },
      [this](const handler::ExposedDefaultHeaders& headers) { return _get_api_url(headers); });
}

auth::BasicAuthAuthentication CursorAnalyticsRouter::_get_auth_scheme(
    const handler::ExposedDefaultHeaders& headers) const {
  return auth::BasicAuthAuthentication(custom_configuration::integration_of_request(
                                           header_helper, *third_party_integration_service, INTEGRATION_NAME, headers,
                                           std::nullopt)
                                           .auth_string);
}

std::string CursorAnalyticsRouter::_get_api_url(const handler::ExposedDefaultHeaders&) const {
  return config->get_string(kApiBaseUrlSetting, kDefaultApiBaseUrl);
}

}  // namespace vaxo_server_plugins::cursor_analytics
