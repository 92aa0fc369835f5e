#pragma once
// The Google plug-in's route set: chooses the Google credential of every request and builds
// the plug-in's route groups on its route table.
//
// Routes of "google" (_init_routes), in registration order:
//   POST /userinfo   userinfo   (routes/user.h)
//
// Credential of a request (_get_auth_scheme):
//   - a master API key ("X-Api-Key" one of VAXO_WHITELISTED_KEYS): the plug-in's default
//     credential as it is at the call; 503 when none is set;
//   - any other caller: a new GoogleCredentials made from the stored token text of the user's
//     integration named in "x-vaxo-integration", or of the user's default one.
//
// Derived route sets (Drive, Docs, Mail) override integration_name() and _init_routes(); make
// every route set with make() so that the most derived _init_routes() runs once it is complete.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "vaxo_core/auth.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/integration.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google {

namespace auth {
class GoogleCredentials;
}

using AuthSchemePtr = std::shared_ptr<vaxo_server_plugins::auth::AuthenticationScheme>;
using GoogleCredentialsPtr = std::shared_ptr<auth::GoogleCredentials>;
// The plug-in's default credential at the time of the call (null while none is set).
using GetDefaultAuthScheme = std::function<AuthSchemePtr()>;
// The credential of one request, from its headers (what every Google route group receives).
using GetAuthScheme = std::function<GoogleCredentialsPtr(const handler::ExposedDefaultHeaders&)>;

class GoogleApiRoutes {
 public:
  static constexpr const char* kMissingDefaultCredentialMessage =
      "No default Google credential is set; master-key requests cannot reach Google";
  static constexpr const char* kForeignDefaultCredentialMessage =
      "The default credential is not a Google credential; master-key requests cannot reach Google";

  // Keeps the services; registers nothing (see make()).
  GoogleApiRoutes(std::shared_ptr<handler::Router> router, GetDefaultAuthScheme get_default_auth_scheme,
                  std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                  std::shared_ptr<vaxo_core::VerifyTokenService> token_service,
                  std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
                  std::shared_ptr<vaxo_core::CacheService> cache, std::shared_ptr<vaxo_core::ConfigService> config);
  virtual ~GoogleApiRoutes() = default;
  GoogleApiRoutes(const GoogleApiRoutes&) = delete;
  GoogleApiRoutes& operator=(const GoogleApiRoutes&) = delete;

  // Makes a route set of kind `Routes` (GoogleApiRoutes or a derived set) with the seven
  // arguments of the constructor, then runs its _init_routes().
  template <class Routes, class... Args>
  static std::unique_ptr<Routes> make(Args&&... args) {
    auto routes = std::make_unique<Routes>(std::forward<Args>(args)...);
    static_cast<GoogleApiRoutes&>(*routes)._init_routes();
    return routes;
  }

  // The connector whose integrations give the credentials: "google" here.
  virtual std::string integration_name() const;

  // The credential of one request. Master key: the default credential, or
  // vaxo_core::ServiceUnavailableError (503) while none is set or when it is not a Google
  // credential; no other check, and "x-vaxo-integration" is ignored. Otherwise a new
  // GoogleCredentials from the integration's stored token text. Throws InvalidClientException /
  // UnauthorizedException from the caller lookup; IntegrationDoesNotExistException (404)
  // naming the header's value, or "None" without it, when the user has no such integration;
  // the stored token reader's errors (credentials_from_stored_token) for an unreadable text.
  GoogleCredentialsPtr _get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const;

  const std::shared_ptr<handler::Router> router;
  const GetDefaultAuthScheme _get_default_auth_scheme;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> _third_party_integration_service;
  const std::shared_ptr<vaxo_core::CacheService> cache;
  const std::shared_ptr<vaxo_core::ConfigService> config;
  const common::helper::HeaderHelper header_helper;

 protected:
  // Registers the route groups on `router`; called once by make().
  virtual void _init_routes();
  // _get_auth_scheme bound to this object, for the route groups.
  GetAuthScheme auth_scheme_function() const;
};

}  // namespace vaxo_server_plugins::google
