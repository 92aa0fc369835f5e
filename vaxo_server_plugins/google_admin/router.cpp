#include "vaxo_server_plugins/google_admin/router.h"

#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google/auth/service_account.h"
#include "vaxo_server_plugins/google_admin/routes/groups.h"

namespace vaxo_server_plugins::google_admin {

GoogleAdminApiRoutes::GoogleAdminApiRoutes(std::shared_ptr<const std::vector<std::string>> scopes_,
                                           const std::shared_ptr<handler::Router>& router,
                                           std::shared_ptr<vaxo_core::ConfigService> config_,
                                           std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                                           std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service)
    : config(std::move(config_)),
      scopes(std::move(scopes_)),
      header_helper(std::move(client_aware_service), std::move(verify_token_service)) {
  routes::GoogleAdminGroupsRoutes(
      router, [this](const handler::ExposedDefaultHeaders& headers) { return _get_auth_scheme(headers); });
}

google::GoogleCredentialsPtr GoogleAdminApiRoutes::_get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const {
  if (!vaxo_core::is_master_key(headers.x_api_key)) {
    // The caller must be a registered client with a valid user token; who it is does not
    // change the credential.
    header_helper.get_client_and_user_id_from_http_headers(headers);
  }
  // No service account to act as: the server's configuration, not the caller's request.
  if (const auto problem = google::auth::service_account_key_problem(*config)) {
    throw vaxo_core::ServiceUnavailableError(kNotConfiguredPrefix + *problem);
  }
  return _get_google_credentials();
}

google::GoogleCredentialsPtr GoogleAdminApiRoutes::_get_google_credentials() const {
  return std::make_shared<google::auth::ServiceAccountGoogleCredentials>(
      std::shared_ptr<const vaxo_core::ConfigService>(config), *scopes);
}

}  // namespace vaxo_server_plugins::google_admin
