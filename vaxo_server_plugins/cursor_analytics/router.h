#pragma once
// Router for Cursor Analytics API: builds the route group (routes/analytics.h) and gives each
// request its credential and the Cursor API base.
//
// Credential of a request (_get_auth_scheme): a master API key is refused (the plug-in acts only
// for a user's own Cursor key); any other caller gets a BasicAuthAuthentication of the API key
// stored by the user's integration named in "x-vaxo-integration", or by the default one.
#include <memory>
#include <string>

#include "vaxo_core/auth.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/integration.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/cursor_analytics/auth/basic_auth.h"
#include "vaxo_server_plugins/cursor_analytics/constants.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::cursor_analytics {

class CursorAnalyticsRouter {
 public:
  static constexpr const char* INTEGRATION_NAME = kPluginName;
  static constexpr const char* kMasterKeyRefusal = "Master key not supported";

  // Keeps the services and registers the routes on `router`.
  CursorAnalyticsRouter(std::shared_ptr<handler::Router> router,
                        std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                        std::shared_ptr<vaxo_core::VerifyTokenService> token_service,
                        std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
                        std::shared_ptr<vaxo_core::ConfigService> config);
  CursorAnalyticsRouter(const CursorAnalyticsRouter&) = delete;
  CursorAnalyticsRouter& operator=(const CursorAnalyticsRouter&) = delete;

  // The credential of one request. Throws IntegrationDoesNotExistException for a master key
  // (account "Master key not supported", checked first) and when the user has no such
  // integration (the header's value, or "DEFAULT"); HeaderHelper's errors.
  auth::BasicAuthAuthentication _get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const;
  // CURSOR_API_BASE_URL (default https://api.cursor.com), whatever the headers.
  std::string _get_api_url(const handler::ExposedDefaultHeaders& headers) const;

  const std::shared_ptr<handler::Router> router;
  const common::helper::HeaderHelper header_helper;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const std::shared_ptr<vaxo_core::ConfigService> config;

 private:
  void _init_routes();
};

}  // namespace vaxo_server_plugins::cursor_analytics
