#include "vaxo_server_plugins/google/router.h"

#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/auth/stored_token.h"
#include "vaxo_server_plugins/google/constants.h"
#include "vaxo_server_plugins/google/routes/user.h"

namespace vaxo_server_plugins::google {

GoogleApiRoutes::GoogleApiRoutes(
    std::shared_ptr<handler::Router> router_, GetDefaultAuthScheme get_default_auth_scheme,
    std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
    std::shared_ptr<vaxo_core::VerifyTokenService> token_service,
    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
    std::shared_ptr<vaxo_core::CacheService> cache_, std::shared_ptr<vaxo_core::ConfigService> config_)
    : router(std::move(router_)),
      _get_default_auth_scheme(std::move(get_default_auth_scheme)),
      _third_party_integration_service(std::move(third_party_integration_service)),
      cache(std::move(cache_)),
      config(std::move(config_)),
      header_helper(std::move(client_aware_service), std::move(token_service)) {}

std::string GoogleApiRoutes::integration_name() const { return kGooglePluginName; }

GetAuthScheme GoogleApiRoutes::auth_scheme_function() const {
  // The router keeps the handlers, which hold this object through this function; the plug-in
  // keeps both alive together.
  return [this](const handler::ExposedDefaultHeaders& headers) { return _get_auth_scheme(headers); };
}

void GoogleApiRoutes::_init_routes() { routes::GoogleUserRoutes(router, auth_scheme_function(), cache); }

GoogleCredentialsPtr GoogleApiRoutes::_get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const {
  if (vaxo_core::is_master_key(headers.x_api_key)) {
    const AuthSchemePtr scheme = _get_default_auth_scheme();
    if (!scheme) throw vaxo_core::ServiceUnavailableError(kMissingDefaultCredentialMessage);
    auto google = std::dynamic_pointer_cast<auth::GoogleCredentials>(scheme);
    if (!google) throw vaxo_core::ServiceUnavailableError(kForeignDefaultCredentialMessage);
    return google;
  }
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const std::string connector = integration_name();
  auto integration = _third_party_integration_service->get_specific_or_default_integration(
      client.id, user_id, connector, headers.x_vaxo_integration);
  if (!integration) {
    throw common::IntegrationDoesNotExistException(connector, headers.x_vaxo_integration.value_or("None"));
  }
  return credentials_from_stored_token(integration->auth_string, config);
}

}  // namespace vaxo_server_plugins::google
