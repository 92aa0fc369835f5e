#pragma once
// The GitHub plug-in's administrative route:
//   POST /admin/revoke_integrations   revoke_integrations   (master key only; not an MCP tool)
#include <memory>

#include "vaxo_core/config_service.h"
#include "vaxo_core/integration.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::github::routes {

// Github Admin Route.
class GithubAdminRoutes {
 public:
  // Registers the route on `router`. `config` gives the OAuth application's credential to the
  // grant revocations.
  GithubAdminRoutes(std::shared_ptr<handler::Router> router,
                    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
                    std::shared_ptr<vaxo_core::ConfigService> config);

  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
};

// The route's work. Refuses a key that is not a master key with UnauthorizedException("you are
// not allowed to access this endpoint") before the store is read. Revokes the grant of every
// stored GitHub integration, one after another; a revoked grant or one GitHub no longer knows
// (404) has its record deleted, all of them in one call at the end. A revocation that fails
// otherwise (another status, a time-out, no connection) keeps its record, is logged at info
// and does not stop the others. Answers {"result": "no integrations found"} when there are
// none, {"result": "ok"} when none failed, else {"result": "partial", "failed": [{"id",
// "user_id", "user_identifier", "error"}]}. Store errors propagate.
vaxo_core::Json revoke_integrations(vaxo_core::ThirdPartyIntegrationService& store,
                                    const vaxo_core::ConfigService& config,
                                    const handler::ExposedDefaultHeaders& http_headers);

}  // namespace vaxo_server_plugins::github::routes
