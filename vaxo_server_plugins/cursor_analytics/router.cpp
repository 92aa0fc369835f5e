#include "vaxo_server_plugins/cursor_analytics/router.h"

#include <utility>

#include "vaxo_server_plugins/common/exception.h"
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
  if (vaxo_core::is_master_key(headers.x_api_key))
    throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, kMasterKeyRefusal);
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  auto integration = third_party_integration_service->get_specific_or_default_integration(
      client.id, user_id, INTEGRATION_NAME, headers.x_vaxo_integration);
  if (!integration) {
    if (headers.x_vaxo_integration)
      throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, *headers.x_vaxo_integration);
    throw common::IntegrationDoesNotExistException(INTEGRATION_NAME);
  }
  return auth::BasicAuthAuthentication(integration->auth_string);
}

std::string CursorAnalyticsRouter::_get_api_url(const handler::ExposedDefaultHeaders&) const {
  return config->get_string(kApiBaseUrlSetting, kDefaultApiBaseUrl);
}

}  // namespace vaxo_server_plugins::cursor_analytics
