#include "vaxo_server_plugins/sql/router.h"

#include "vaxo_core/auth.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/sql/routes/query.h"

namespace vaxo_server_plugins::sql {

SqlApiRouter::SqlApiRouter(std::shared_ptr<handler::Router> router_,
                           std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                           std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service_,
                           std::shared_ptr<vaxo_core::VerifyTokenService> token_service)
    : router(std::move(router_)),
      third_party_integration_service(std::move(third_party_integration_service_)),
      header_helper(std::move(client_aware_service), std::move(token_service)) {
  _init_routes();
}

void SqlApiRouter::_init_routes() {
  // The route holds this router through the look-up: the plug-in keeps both alive together.
  routes::SqlQueryRoutes(router, [this](const handler::ExposedDefaultHeaders& headers) {
    return _get_active_integration(headers);
  });
}

routes::ActiveConnection SqlApiRouter::_get_active_integration(const handler::ExposedDefaultHeaders& headers) const {
  if (vaxo_core::is_master_key(headers.x_api_key)) {
    throw vaxo_core::UnauthorizedException(
        "Master key not allowed for this module. Please use a valid client key.Client key usually starts with `" +
        std::string(vaxo_core::API_KEY_PREFIX) + "`.");
  }
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  auto integration = third_party_integration_service->get_specific_or_default_integration(
      client.id, user_id, INTEGRATION_NAME, headers.x_vaxo_integration);
  if (!integration) {
    throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, headers.x_vaxo_integration.value_or("DEFAULT"));
  }
  return {std::move(integration->auth_string), {client.id, user_id}};
}

}  // namespace vaxo_server_plugins::sql
