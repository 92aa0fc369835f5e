#include "vaxo_server_plugins/github/router.h"

#include <set>
#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/github/routes/admin.h"
#include "vaxo_server_plugins/github/routes/issues.h"
#include "vaxo_server_plugins/github/routes/metrics.h"
#include "vaxo_server_plugins/github/routes/outside_errors.h"
#include "vaxo_server_plugins/github/routes/projects.h"
#include "vaxo_server_plugins/github/routes/pull_requests.h"
#include "vaxo_server_plugins/github/routes/repositories.h"

namespace vaxo_server_plugins::github {

GithubApiRoutes::GithubApiRoutes(
    std::shared_ptr<handler::Router> router_, GetDefaultAuthScheme get_default_auth_scheme,
    std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
    std::shared_ptr<vaxo_core::VerifyTokenService> token_service,
    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service,
    std::shared_ptr<vaxo_core::CacheService> cache_, std::shared_ptr<vaxo_core::ConfigService> config_)
    : router(std::move(router_)),
      _get_default_auth_scheme(std::move(get_default_auth_scheme)),
      _third_party_integration_service(std::move(third_party_integration_service)),
      cache(std::move(cache_)),
      config(std::move(config_)),
      header_helper(std::move(client_aware_service), std::move(token_service)) {
  _init_routes();
}

void GithubApiRoutes::_init_routes() {
  // Every group registers its routes while it is made; the router keeps the handlers, which
  // hold this object through the credential function (the plug-in keeps both alive together).
  const GetAuthScheme get_auth_scheme = [this](const handler::ExposedDefaultHeaders& headers) {
    return _get_auth_scheme(headers);
  };

  std::set<const vaxo_model::RouteHandler*> before;
  for (const auto& route : router->get_routes()) before.insert(route.handler.get());

  // The GitHub route groups, in this order; each registers its routes as it is made.
  routes::GithubIssuesRoutes(router, get_auth_scheme, cache);
  routes::GithubRepositoriesRoutes(router, get_auth_scheme, cache);
  routes::GithubPullRequestsRoutes(router, get_auth_scheme, cache);
  routes::GithubMetricsRoutes(router, get_auth_scheme, cache);
  routes::GithubProjectsRoutes(router, get_auth_scheme, cache);

  // Every route of the groups answers GitHub's own failures as such (502, or GitHub's 4xx when
  // it refused what the caller asked for) instead of an internal error.
  for (const auto& route : router->get_routes()) {
    if (before.count(route.handler.get()) != 0) continue;
    router->add_route(route.method, route.path, routes::answering_github_failures(route.handler));
  }

  // ---- last: the administrative route.
  routes::GithubAdminRoutes(router, _third_party_integration_service, config);
}

AuthSchemePtr GithubApiRoutes::_get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const {
  if (vaxo_core::is_master_key(headers.x_api_key)) {
    AuthSchemePtr scheme = _get_default_auth_scheme();
    if (!scheme || scheme->get_token().empty()) throw vaxo_core::ServiceUnavailableError(kMissingDefaultTokenMessage);
    return scheme;
  }
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  auto integration = _third_party_integration_service->get_specific_or_default_integration(
      client.id, user_id, INTEGRATION_NAME, headers.x_vaxo_integration);
  if (!integration) {
    throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, headers.x_vaxo_integration.value_or("None"));
  }
  return std::make_shared<auth::BearerTokenAuthentication>(std::move(integration->auth_string));
}

}  // namespace vaxo_server_plugins::github
