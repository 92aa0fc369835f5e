#pragma once
// The directory-groups plug-in's route set: registers POST "/list_groups" and chooses the
// credential of each of its requests.
//
// Credential of a request (_get_auth_scheme): always a new service-account credential with the
// plug-in's scope (the platform's service account acting for GOOGLE_SERVICE_ACCOUNT_SUBJECT).
// A master API key gets it with no further check; any other caller must first pass the client
// and user-token check of HeaderHelper. With GOOGLE_SERVICE_ACCOUNT_CREDENTIAL unset (its
// default) or holding no usable key (not JSON, a member missing, no RSA private key, a
// token_uri that is no http(s) URL) a caller who passes is answered 503 kNotConfiguredPrefix and
// what is wrong with the setting. The listed address is not compared with the caller: every
// caller that passes lists the groups of any address.
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/auth.h"
#include "vaxo_core/config_service.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_admin {

// The answer (503) while GOOGLE_SERVICE_ACCOUNT_CREDENTIAL holds no usable key, before what is
// wrong with it ("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL is not set").
inline constexpr const char* kNotConfiguredPrefix = "The google_admin plug-in is not configured: ";

class GoogleAdminApiRoutes {
 public:
  // Registers POST "/list_groups" on `router`. The route holds this object through its
  // credential function: keep it alive as long as the router.
  GoogleAdminApiRoutes(std::shared_ptr<const std::vector<std::string>> scopes,
                       const std::shared_ptr<handler::Router>& router,
                       std::shared_ptr<vaxo_core::ConfigService> config,
                       std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                       std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service);
  GoogleAdminApiRoutes(const GoogleAdminApiRoutes&) = delete;
  GoogleAdminApiRoutes& operator=(const GoogleAdminApiRoutes&) = delete;

  // Throws InvalidClientException / UnauthorizedException / the token check's error for a
  // caller that is neither a master key nor a registered client with a valid user token, then
  // vaxo_core::ServiceUnavailableError(kNotConfiguredPrefix + the problem) while the
  // service-account key setting holds no usable key (google::auth::service_account_key_problem).
  google::GoogleCredentialsPtr _get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const;
  // A new service-account credential from `config` and `scopes`; reads no setting.
  google::GoogleCredentialsPtr _get_google_credentials() const;

  const std::shared_ptr<vaxo_core::ConfigService> config;
  const std::shared_ptr<const std::vector<std::string>> scopes;
  const common::helper::HeaderHelper header_helper;
};

}  // namespace vaxo_server_plugins::google_admin
