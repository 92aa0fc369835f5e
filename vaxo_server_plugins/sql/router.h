#pragma once
// SQL API Router: finds the caller's active SQL integration and mounts the query route.
#include <memory>
#include <string>

#include "vaxo_core/integration.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"
#include "vaxo_server_plugins/sql/routes/query.h"

namespace vaxo_server_plugins::sql {

class SqlApiRouter {
 public:
  static constexpr const char* INTEGRATION_NAME = "sql";

  // Registers POST "/query" on `router`.
  SqlApiRouter(std::shared_ptr<handler::Router> router, std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
               std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
               std::shared_ptr<vaxo_core::VerifyTokenService> token_service);

  // The database URL of the caller's integration named by "x-vaxo-integration", else of the
  // default one, with the caller's client and user. Throws UnauthorizedException for a master
  // key (before any look-up), the errors of HeaderHelper, and
  // IntegrationDoesNotExistException("sql", header value).
  routes::ActiveConnection _get_active_integration(const handler::ExposedDefaultHeaders& headers) const;

  std::shared_ptr<handler::Router> router;
  std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  common::helper::HeaderHelper header_helper;

 private:
  void _init_routes();
};

}  // namespace vaxo_server_plugins::sql
