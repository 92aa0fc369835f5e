#include "vaxo/plugins.h"

#include "vaxo_server_plugins/github/plugin.h"
#include "vaxo_server_plugins/github_copilot_analytics/plugin.h"
#include "vaxo_server_plugins/google/plugin.h"
#include "vaxo_server_plugins/google_admin/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/sql/plugin.h"
#include "vaxo_server_plugins/twitter/plugin.h"

namespace vaxo {

std::vector<std::shared_ptr<vaxo_server_plugins::handler::Plugin>> make_plugins(
    const vaxo_core::HostServices& services) {
  return {
      vaxo_server_plugins::github::make_github_plugin(services),
      vaxo_server_plugins::github_copilot_analytics::make_github_copilot_analytics_plugin(services),
      vaxo_server_plugins::google::make_google_plugin(services),
      vaxo_server_plugins::google_admin::make_google_admin_plugin(services),
      vaxo_server_plugins::sql::make_sql_plugin(services),
      vaxo_server_plugins::twitter::make_twitter_plugin(services),
  };
}

MountedPlugins mount_plugins(vaxo_web::App& app, const vaxo_core::HostServices& services,
                             const std::string& listen_host) {
  MountedPlugins mounted;
  mounted.plugins = make_plugins(services);
  auto schema = std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(
      services.client_aware_service);
  mounted.http_handler = vaxo_server_plugins::handler::mount_http_plugins(app, mounted.plugins, schema,
                                                                         kPluginRoutePrefix);
  mounted.mcp =
      vaxo_server_plugins::handler::mcp::mount_mcp_plugins(app, mounted.plugins, services, schema, listen_host);
  return mounted;
}

}  // namespace vaxo
