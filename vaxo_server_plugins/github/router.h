#pragma once
// The GitHub plug-in's router: chooses the GitHub credential of every request and builds the
// plug-in's route groups on its route table.
//
// Credential of a request (_get_auth_scheme):
//   - a master API key ("X-Api-Key" one of VAXO_WHITELISTED_KEYS): the plug-in's default
//     credential; 503 when its token is empty (GITHUB_API_KEY not set);
//   - any other caller: a bearer credential with the stored token of the user's integration
//     named in "x-vaxo-integration", or of the user's default one.
#include <functional>
#include <memory>

#include "vaxo_core/auth.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/integration.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::github {

using AuthSchemePtr = std::shared_ptr<auth::AuthenticationScheme>;
// The plug-in's default credential at the time of the call.
using GetDefaultAuthScheme = std::function<AuthSchemePtr()>;
// The credential of one request, from its headers (what every GitHub route group receives).
using GetAuthScheme = std::function<AuthSchemePtr(const handler::ExposedDefaultHeaders&)>;

class GithubApiRoutes {
 public:
  static constexpr const char* INTEGRATION_NAME = kGithubPluginName;
  static constexpr const char* kMissingDefaultTokenMessage =
      "GITHUB_API_KEY is not set; master-key requests have no GitHub credential";

  // Keeps the services and registers the route groups on `router` (see _init_routes). `config`
  // serves the administrative route's grant revocations.
  GithubApiRoutes(std::shared_ptr<handler::Router> router, GetDefaultAuthScheme get_default_auth_scheme,
                  std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                  std::shared_ptr<vaxo_core::VerifyTokenService> token_service,
                  std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
                  std::shared_ptr<vaxo_core::CacheService> cache, std::shared_ptr<vaxo_core::ConfigService> config);
  GithubApiRoutes(const GithubApiRoutes&) = delete;
  GithubApiRoutes& operator=(const GithubApiRoutes&) = delete;

  // The credential of one request. Master key: the default credential (the same object while
  // it is not replaced), or vaxo_core::ServiceUnavailableError (503) when its token is empty.
  // Otherwise a new BearerTokenAuthentication with the integration's stored token. Throws
  // InvalidClientException / UnauthorizedException from the caller lookup, and
  // IntegrationDoesNotExistException (404) naming the header's value, or "None" without it,
  // when the user has no such integration.
  AuthSchemePtr _get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const;

  const std::shared_ptr<handler::Router> router;
  const GetDefaultAuthScheme _get_default_auth_scheme;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> _third_party_integration_service;
  const std::shared_ptr<vaxo_core::CacheService> cache;
  const std::shared_ptr<vaxo_core::ConfigService> config;
  const common::helper::HeaderHelper header_helper;

 private:
  void _init_routes();
};

}  // namespace vaxo_server_plugins::github
