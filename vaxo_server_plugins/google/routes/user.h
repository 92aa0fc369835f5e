#pragma once
// The Google account plug-in's user routes:
//   POST /userinfo   userinfo   (MCP tool "google_userinfo")
#include <memory>

#include "vaxo_core/cache_service.h"
#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google::routes {

class GoogleUserRoutes {
 public:
  // Registers the route on `router`; each request's credential comes from `get_auth_scheme`.
  GoogleUserRoutes(std::shared_ptr<handler::Router> router, GetAuthScheme get_auth_scheme,
                   std::shared_ptr<vaxo_core::CacheService> cache);

  const std::shared_ptr<vaxo_core::CacheService> cache;
};

}  // namespace vaxo_server_plugins::google::routes
