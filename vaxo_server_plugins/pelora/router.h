#pragma once
// The Pelora plug-in's router: mounts the route groups and gives each request its credential.
//
// Routes of "pelora" (_init_routes), in registration order:
//   POST /userinfo   userinfo   (routes/user.h)
//
// Credential of a request (_get_auth_scheme):
//   - a master API key: refused with IntegrationDoesNotExistException("pelora", "Master key not
//     supported"): a Pelora call needs an account's tokens and tenant, which no default
//     credential carries;
//   - any other caller: a new PeloraCredentials from the stored credential text of the user's
//     integration named in "x-vaxo-integration", or of the user's default one.
#include <functional>
#include <memory>

#include "vaxo_core/auth.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/integration.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"
#include "vaxo_server_plugins/pelora/auth/auth.h"
#include "vaxo_server_plugins/pelora/constants.h"

namespace vaxo_server_plugins::pelora {

using AuthSchemePtr = std::shared_ptr<::vaxo_server_plugins::auth::AuthenticationScheme>;
// The plug-in's default credential at the time of the call (null while none is set). Kept for
// the plug-in contract; master-key requests are refused whatever it gives.
using GetDefaultAuthScheme = std::function<AuthSchemePtr()>;

// Pelora API Routes.
class PeloraApiRoutes {
 public:
  static constexpr const char* INTEGRATION_NAME = kPluginName;
  static constexpr const char* kMasterKeyRefusal = "Master key not supported";

  // Keeps the services and registers the route groups on `router`.
  PeloraApiRoutes(std::shared_ptr<handler::Router> router, GetDefaultAuthScheme get_default_auth_scheme,
                  std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                  std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service,
                  std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
                  std::shared_ptr<vaxo_core::ConfigService> config);
  PeloraApiRoutes(const PeloraApiRoutes&) = delete;
  PeloraApiRoutes& operator=(const PeloraApiRoutes&) = delete;

  // The credential of one request. Throws IntegrationDoesNotExistException for a master key
  // (account "Master key not supported") and when the user has no such integration (the
  // header's value, or "DEFAULT"); HeaderHelper's errors; std::runtime_error for a stored
  // text that is not a JSON object and std::out_of_range naming the first of "access_token",
  // "refresh_token", "tenant" that it lacks (or holds as anything but text).
  auth::PeloraCredentials _get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const;

  const std::shared_ptr<handler::Router> router;
  const std::shared_ptr<vaxo_core::ConfigService> config;
  const common::helper::HeaderHelper header_helper;
  const GetDefaultAuthScheme _get_default_auth_scheme;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> _third_party_integration_service;

 private:
  void _init_routes();
};

// The credential of a stored integration record. Throws as _get_auth_scheme describes for the
// stored text.
auth::PeloraCredentials credentials_from_integration(const vaxo_core::ThirdPartyIntegrationAuth& integration);

}  // namespace vaxo_server_plugins::pelora
