#pragma once
// The X plug-in's router: builds the tweet and user routes and gives them the per-request
// credential, refreshing the stored OAuth2 token of the caller's X integration when it has
// expired.
//
// Refreshes are serialised per integration: a mutex per integration in this process, and a
// short lock in the host cache so that several processes agree. After taking the locks the
// stored credential is read again, and a credential already refreshed by another caller is
// used as it is, so a refresh token is never spent twice.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vaxo_core/auth.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/integration.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"
#include "vaxo_server_plugins/twitter/auth/auth.h"

namespace vaxo_server_plugins::twitter {

using GetDefaultAuthScheme = std::function<std::shared_ptr<::vaxo_server_plugins::auth::AuthenticationScheme>()>;

class TwitterApiRoutes {
 public:
  static constexpr const char* INTEGRATION_NAME = "twitter";
  static constexpr int DEFAULT_TIMEOUT = 10;
  // Lifetime of the cross-process refresh lock, and how long a caller waits for another
  // process's refresh before giving up.
  static constexpr long long REFRESH_LOCK_TTL_SECONDS = 30;
  static constexpr std::chrono::milliseconds REFRESH_WAIT{15'000};
  static constexpr std::chrono::milliseconds REFRESH_POLL{50};

  // Registers the tweet routes, then the user route, on `router`. `cache` (optional) holds the
  // cross-process refresh lock.
  TwitterApiRoutes(std::shared_ptr<handler::Router> router, GetDefaultAuthScheme get_default_auth_scheme,
                   std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                   std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service,
                   std::shared_ptr<vaxo_core::ConfigService> config,
                   std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
                   std::shared_ptr<vaxo_core::CacheService> cache = nullptr);
  TwitterApiRoutes(const TwitterApiRoutes&) = delete;
  TwitterApiRoutes& operator=(const TwitterApiRoutes&) = delete;

  // The caller's X API client: the integration named by "x-vaxo-integration" or the default
  // one (IntegrationDoesNotExistException naming it, or "DEFAULT"), with a fresh token.
  auth::TwitterClient _get_twitter_client(const handler::ExposedDefaultHeaders& headers);

  // The access token to use; refreshes and saves the credential first when it has expired.
  std::string _get_integration_access_token(const vaxo_core::ThirdPartyIntegrationAuth& integration);

  // One refresh at the token endpoint: X's answer with "expires_at" added ("scope" kept).
  vaxo_core::Json _refresh_token(const std::string& refresh_token);

  const std::shared_ptr<handler::Router> router;
  const GetDefaultAuthScheme _get_default_auth_scheme;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> _third_party_integration_service;
  const std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service;
  const std::shared_ptr<vaxo_core::ConfigService> config;
  const std::shared_ptr<vaxo_core::CacheService> cache;
  const common::helper::HeaderHelper header_helper;

 private:
  void _init_routes();
  std::shared_ptr<std::mutex> refresh_mutex(const std::string& integration_key);
  // Refreshes `current` (whose credential has expired), saves it and answers the new token.
  std::string refresh_and_save(const vaxo_core::ThirdPartyIntegrationAuth& current,
                               const vaxo_core::Json& credential);
  vaxo_core::ThirdPartyIntegrationAuth reread(const vaxo_core::ThirdPartyIntegrationAuth& integration) const;

  std::mutex refresh_mutexes_guard_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> refresh_mutexes_;
};

}  // namespace vaxo_server_plugins::twitter
