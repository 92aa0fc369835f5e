#include "vaxo/plugins.h"

#include "vaxo_server_plugins/handler/auth/api_key.h"

namespace vaxo {

std::vector<std::shared_ptr<vaxo_server_plugins::handler::Plugin>> make_plugins(
    const vaxo_core::HostServices& /*services*/) {
  std::vector<std::shared_ptr<vaxo_server_plugins::handler::Plugin>> plugins;
  return plugins;
}

MountedPlugins mount_plugins(vaxo_web::App& app, const vaxo_core::HostServices& services) {
  MountedPlugins mounted;
  mounted.plugins = make_plugins(services);
  auto schema = std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(
      services.client_aware_service);
  mounted.http_handler = vaxo_server_plugins::handler::mount_http_plugins(app, mounted.plugins, schema,
                                                                         kPluginRoutePrefix);
  return mounted;
}

}  // namespace vaxo
