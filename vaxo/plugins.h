#pragma once
// The plug-ins that `vaxo serve` offers. mount_plugins() creates each built-in plug-in with the
// host's services, mounts its HTTP routes and its MCP server, and returns what must stay alive
// while serving.
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/host.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_server_plugins/handler/plugin.h"
#include "vaxo_web/app.h"

namespace vaxo {

// The base prefix of plug-in HTTP routes: OAuth2 redirects come back to
// VAXO_API_URL + "/connectors/" + plug-in name + "/success-authorize-callback".
inline constexpr const char* kPluginRoutePrefix = "/connectors/";

struct MountedPlugins {
  std::vector<std::shared_ptr<vaxo_server_plugins::handler::Plugin>> plugins;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> http_handler;
  std::shared_ptr<vaxo_server_plugins::handler::mcp::McpPlugins> mcp;
};

// Every plug-in built into this program, constructed with the host's services and set up.
std::vector<std::shared_ptr<vaxo_server_plugins::handler::Plugin>> make_plugins(
    const vaxo_core::HostServices& services);

// Mounts the plug-ins' routes on `app` under kPluginRoutePrefix, guarded by the API-key check,
// and each plug-in's MCP server at "/" + name + "/mcp". `listen_host` is the address the server
// listens on (it decides the Host and Origin checks of the MCP endpoints).
MountedPlugins mount_plugins(vaxo_web::App& app, const vaxo_core::HostServices& services,
                             const std::string& listen_host = {});

}  // namespace vaxo
