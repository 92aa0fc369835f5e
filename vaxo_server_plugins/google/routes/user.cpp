#include "vaxo_server_plugins/google/routes/user.h"

#include <utility>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/services/user_info.h"

namespace vaxo_server_plugins::google::routes {

namespace {

const char* const kUserinfoDoc =
    "Get user information from Google OAuth2 API.\n"
    "\n"
    "Args:\n"
    "    http_headers: The HTTP headers object.";

}  // namespace

GoogleUserRoutes::GoogleUserRoutes(std::shared_ptr<handler::Router> router, GetAuthScheme get_auth_scheme,
                                   std::shared_ptr<vaxo_core::CacheService> cache_)
    : cache(std::move(cache_)) {
  router->post("/userinfo")(vaxo_model::route(
      "userinfo", kUserinfoDoc, {"http_headers"},
      [get_auth_scheme = std::move(get_auth_scheme)](const handler::ExposedDefaultHeaders& http_headers) {
        return services::GoogleUserInfoService(*get_auth_scheme(http_headers)).get_user_info();
      }));
}

}  // namespace vaxo_server_plugins::google::routes
