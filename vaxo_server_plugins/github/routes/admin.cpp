#include "vaxo_server_plugins/github/routes/admin.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/auth.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_http/errors.h"
#include "vaxo_model/route.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/revoke.h"
#include "vaxo_server_plugins/handler/decorators.h"

namespace vaxo_server_plugins::github::routes {

using vaxo_core::Json;

namespace {

const char* const kRevokeIntegrationsDoc =
    "Revoke all Github integrations (admin only).\n"
    "\n"
    "            Args:\n"
    "                http_headers: The HTTP headers object.\n"
    "            ";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.github.routes.admin");
  return l;
}

}  // namespace

GithubAdminRoutes::GithubAdminRoutes(
    std::shared_ptr<handler::Router> router,
    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service_,
    std::shared_ptr<vaxo_core::ConfigService> config)
    : third_party_integration_service(std::move(third_party_integration_service_)) {
  router->post("/admin/revoke_integrations")(handler::exclude_from_mcp(vaxo_model::route(
      "revoke_integrations", kRevokeIntegrationsDoc, {"http_headers"},
      [store = third_party_integration_service, config](const handler::ExposedDefaultHeaders& http_headers) {
        return revoke_integrations(*store, *config, http_headers);
      })));
}

Json revoke_integrations(vaxo_core::ThirdPartyIntegrationService& store, const vaxo_core::ConfigService& config,
                         const handler::ExposedDefaultHeaders& http_headers) {
  if (!vaxo_core::is_master_key(http_headers.x_api_key))
    throw vaxo_core::UnauthorizedException("you are not allowed to access this endpoint");

  const auto integrations = store.get_integrations_by_connector(kGithubPluginName);
  if (integrations.empty()) return Json{{"result", "no integrations found"}};

  std::vector<std::string> revoked_ids;
  Json failed = Json::array();
  for (const auto& integration : integrations) {
    std::optional<std::string> error;
    try {
      helper::revoke_github_access_token(config, integration.auth_string);
    } catch (const vaxo_http::HttpStatusError& e) {
      if (e.status() != STATUS_CODE_NOT_FOUND) error = e.what();  // 404: the grant is already gone
    } catch (const vaxo_http::HttpError& e) {  // time-out, no connection
      error = e.what();
    }
    if (!error) {
      revoked_ids.push_back(integration.id);
      continue;
    }
    logger()->info("Failed to revoke integration for {}: {}", integration.user_id, *error);
    failed.push_back({{"id", integration.id},
                      {"user_id", integration.user_id},
                      {"user_identifier", integration.user_identifier},
                      {"error", std::move(*error)}});
  }
  if (!revoked_ids.empty()) store.delete_integrations(revoked_ids);
  if (failed.empty()) return Json{{"result", "ok"}};
  return Json{{"result", "partial"}, {"failed", std::move(failed)}};
}

}  // namespace vaxo_server_plugins::github::routes
