#pragma once
// The Pelora plug-in's user routes:
//   POST /userinfo   userinfo   (MCP tool "pelora_userinfo")
#include <functional>
#include <memory>

#include "vaxo_core/config_service.h"
#include "vaxo_core/integration.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"
#include "vaxo_server_plugins/pelora/auth/auth.h"
#include "vaxo_server_plugins/pelora/response/user.h"

namespace vaxo_server_plugins::pelora::routes {

// The credential of one request, from its headers.
using GetAuthScheme = std::function<auth::PeloraCredentials(const handler::ExposedDefaultHeaders&)>;

// The UserInfo record of the HR API's answer (undeclared keys dropped). Throws
// std::runtime_error for an answer that is not a JSON object and vaxo_model::ValidationError
// for one that does not fit the record.
response::UserInfo user_info_from_answer(const vaxo_core::Json& answer);

class PeloraUserRoutes {
 public:
  // Registers the route on `router`. A failed Pelora call answers as
  // common/remote/outside_error.h says (Pelora's status named, by the one rule of
  // vaxo_http/errors.h: its 404 passed on, 401/403 as 403, 5xx as 502, 504 past the time-out);
  // an answer that is not a user record answers 502.
  PeloraUserRoutes(const std::shared_ptr<handler::Router>& router, GetAuthScheme get_auth_scheme,
                   std::shared_ptr<vaxo_core::ConfigService> config,
                   std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service);

  const std::shared_ptr<vaxo_core::ConfigService> config;
};

}  // namespace vaxo_server_plugins::pelora::routes
