#pragma once
// The Copilot seat plug-in's router: wires the seat routes and resolves, per request, the GitHub
// token and organisation of the caller's stored integration.
#include <memory>
#include <string>
#include <utility>

#include "vaxo_core/auth.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/integration.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::github_copilot_analytics {

class GithubCopilotAnalyticsRouter {
 public:
  static constexpr const char* INTEGRATION_NAME = "github_copilot_analytics";

  // Registers the seat routes on `router` (see routes/copilot.h).
  GithubCopilotAnalyticsRouter(std::shared_ptr<handler::Router> router,
                               std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                               std::shared_ptr<vaxo_core::VerifyTokenService> token_service,
                               std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
                               std::shared_ptr<const vaxo_core::ConfigService> config);

  // The bearer credential of the stored GitHub token and the stored organisation of the
  // integration named by "x-vaxo-integration", or of the user's default one. Throws
  // IntegrationDoesNotExistException("github_copilot_analytics", "Master key not supported")
  // for a master key (before any lookup), the HeaderHelper's errors, and
  // IntegrationDoesNotExistException naming the header's value when there is no integration.
  std::pair<auth::BearerTokenAuthentication, std::string> _get_auth_and_organization(
      const handler::ExposedDefaultHeaders& headers) const;

  const std::shared_ptr<handler::Router> router;
  const common::helper::HeaderHelper header_helper;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;

 private:
  void _init_routes();
  std::shared_ptr<const vaxo_core::ConfigService> config_;
};

}  // namespace vaxo_server_plugins::github_copilot_analytics
