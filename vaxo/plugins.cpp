/*
 * Builds the list of plug-ins and attaches it to the web application. make_plugins() puts the
 * built-in plug-ins first and then those made from the operator's ACI.dev project. mount_plugins()
 * mounts that one list twice, as HTTP routes and as MCP servers, and hands the plug-ins and both
 * mounts back to its caller in MountedPlugins.
 */
#include "vaxo/plugins.h"

#include <set>

#include "vaxo_server_plugins/acidev/factory.h"
#include "vaxo_server_plugins/code_interpreter/plugin.h"
#include "vaxo_server_plugins/cursor_analytics/plugin.h"
#include "vaxo_server_plugins/github/plugin.h"
#include "vaxo_server_plugins/github_copilot_analytics/plugin.h"
#include "vaxo_server_plugins/google/plugin.h"
#include "vaxo_server_plugins/google_admin/plugin.h"
#include "vaxo_server_plugins/google_docs/plugin.h"
#include "vaxo_server_plugins/google_drive/plugin.h"
#include "vaxo_server_plugins/google_mail/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/pelora/plugin.h"
#include "vaxo_server_plugins/sql/plugin.h"
#include "vaxo_server_plugins/twitter/plugin.h"

namespace vaxo {

std::vector<std::shared_ptr<vaxo_server_plugins::handler::Plugin>> make_plugins(
    const vaxo_core::HostServices& services) {
  std::vector<std::shared_ptr<vaxo_server_plugins::handler::Plugin>> plugins = {
      vaxo_server_plugins::code_interpreter::make_code_interpreter_plugin(services),
      vaxo_server_plugins::cursor_analytics::make_cursor_analytics_plugin(services),
      vaxo_server_plugins::github::make_github_plugin(services),
      vaxo_server_plugins::github_copilot_analytics::make_github_copilot_analytics_plugin(services),
      vaxo_server_plugins::google::make_google_plugin(services),
      vaxo_server_plugins::google_admin::make_google_admin_plugin(services),
      vaxo_server_plugins::google_docs::make_google_docs_plugin(services),
      vaxo_server_plugins::google_drive::make_google_drive_plugin(services),
      vaxo_server_plugins::google_mail::make_google_mail_plugin(services),
      vaxo_server_plugins::pelora::make_pelora_plugin(services),
      vaxo_server_plugins::sql::make_sql_plugin(services),
      vaxo_server_plugins::twitter::make_twitter_plugin(services),
  };
  // One plug-in per application of the operator's ACI.dev project, after the built-in ones,
  // whose names they may not take.
  std::set<std::string> taken;
  // The set must be filled before make_acidev_plugins() runs, since it is how that call learns
  // which names are in use. A built-in plug-in added to the list above is covered without a change
  // here.
  for (const auto& plugin : plugins) taken.insert(plugin->name());
  for (auto& plugin : vaxo_server_plugins::acidev::make_acidev_plugins(services, taken)) plugins.push_back(plugin);
  return plugins;
}

MountedPlugins mount_plugins(vaxo_web::App& app, const vaxo_core::HostServices& services,
                             const std::string& listen_host) {
  MountedPlugins mounted;
  mounted.plugins = make_plugins(services);
  // One schema object goes to both mounts, so HTTP routes and MCP endpoints check keys against the
  // same client service.
  auto schema = std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(
      services.client_aware_service);
  mounted.http_handler = vaxo_server_plugins::handler::mount_http_plugins(app, mounted.plugins, schema,
                                                                         kPluginRoutePrefix, services.config.get());
  // listen_host matters to this mount alone; the HTTP routes above are mounted without it.
  mounted.mcp =
      vaxo_server_plugins::handler::mcp::mount_mcp_plugins(app, mounted.plugins, services, schema, listen_host);
  return mounted;
}

}  // namespace vaxo
