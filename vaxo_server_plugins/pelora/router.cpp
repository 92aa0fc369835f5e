#include "vaxo_server_plugins/pelora/router.h"

#include <stdexcept>
#include <utility>

#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/pelora/routes/user.h"

namespace vaxo_server_plugins::pelora {

using vaxo_core::Json;

PeloraApiRoutes::PeloraApiRoutes(
    std::shared_ptr<handler::Router> router_, GetDefaultAuthScheme get_default_auth_scheme,
    std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
    std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service,
    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
    std::shared_ptr<vaxo_core::ConfigService> config_)
    : router(std::move(router_)),
      config(std::move(config_)),
      header_helper(std::move(client_aware_service), std::move(verify_token_service)),
      _get_default_auth_scheme(std::move(get_default_auth_scheme)),
      _third_party_integration_service(std::move(third_party_integration_service)) {
  _init_routes();
}

void PeloraApiRoutes::_init_routes() {
  // The handler holds this object through the function; the plug-in keeps both alive together.
  routes::PeloraUserRoutes(
      router, [this](const handler::ExposedDefaultHeaders& headers) { return _get_auth_scheme(headers); }, config,
      _third_party_integration_service);
}

auth::PeloraCredentials credentials_from_integration(const vaxo_core::ThirdPartyIntegrationAuth& integration) {
  // Fixed messages: the stored text holds the tokens.
  const Json token_info = vaxo_json::parse_or_discarded(integration.auth_string);
  if (!token_info.is_object()) throw std::runtime_error("The stored Pelora credential is not a JSON object");
  auto text = [&](const char* key) {
    auto it = token_info.find(key);
    if (it == token_info.end() || !it->is_string())
      throw std::out_of_range(std::string("The stored Pelora credential has no text '") + key + "'");
    return it->get<std::string>();
  };
  std::string access_token = text("access_token");
  std::string refresh_token = text("refresh_token");
  std::string tenant = text("tenant");
  return auth::PeloraCredentials(std::move(access_token), std::move(refresh_token), std::move(tenant), integration);
}

auth::PeloraCredentials PeloraApiRoutes::_get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const {
  if (vaxo_core::is_master_key(headers.x_api_key)) {
    // No Pelora default credential exists: the master key has no account to act for.
    throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, kMasterKeyRefusal);
  }
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  auto integration = _third_party_integration_service->get_specific_or_default_integration(
      client.id, user_id, INTEGRATION_NAME, headers.x_vaxo_integration);
  if (!integration) {
    if (headers.x_vaxo_integration)
      throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, *headers.x_vaxo_integration);
    throw common::IntegrationDoesNotExistException(INTEGRATION_NAME);
  }
  return credentials_from_integration(*integration);
}

}  // namespace vaxo_server_plugins::pelora
