#include "vaxo_server_plugins/github_copilot_analytics/router.h"

#include "vaxo_server_plugins/custom_configuration/plugin.h"
#include "vaxo_server_plugins/github_copilot_analytics/routes/copilot.h"

namespace vaxo_server_plugins::github_copilot_analytics {

GithubCopilotAnalyticsRouter::GithubCopilotAnalyticsRouter(
    std::shared_ptr<handler::Router> router_, std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
    std::shared_ptr<vaxo_core::VerifyTokenService> token_service,
    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service_,
    std::shared_ptr<const vaxo_core::ConfigService> config)
    : router(std::move(router_)),
      header_helper(std::move(client_aware_service), std::move(token_service)),
      third_party_integration_service(std::move(third_party_integration_service_)),
      config_(std::move(config)) {
  _init_routes();
}

void GithubCopilotAnalyticsRouter::_init_routes() {
  // The router lives as long as the plug-in, which owns the route table too.
  routes::GithubCopilotAnalyticsRoutes(
      router, [this](const handler::ExposedDefaultHeaders& headers) { return _get_auth_and_organization(headers); },
      config_);
}

std::pair<auth::BearerTokenAuthentication, std::string> GithubCopilotAnalyticsRouter::_get_auth_and_organization(
    const handler::ExposedDefaultHeaders& headers) const {
  auto integration = custom_configuration::integration_of_request(header_helper, *third_party_integration_service,
                                                                  INTEGRATION_NAME, headers, "DEFAULT");
  return {auth::BearerTokenAuthentication(std::move(integration.auth_string)), std::move(integration.user_identifier)};
}

}  // namespace vaxo_server_plugins::github_copilot_analytics
