#pragma once
// The plug-ins that `vaxo serve` offers. The plug-in layer fills mount_plugins(); the server
// calls it once, before it starts listening.
#include "vaxo_core/host.h"
#include "vaxo_web/app.h"

namespace vaxo {

// The base prefix of plug-in HTTP routes: OAuth2 redirects come back to
// VAXO_API_URL + "/connectors/" + plug-in name + "/success-authorize-callback".
inline constexpr const char* kPluginRoutePrefix = "/connectors/";

// Creates the plug-ins that are built into this program with the host's services and mounts
// their routes on `app` (under kPluginRoutePrefix).
void mount_plugins(vaxo_web::App& app, const vaxo_core::HostServices& services);

}  // namespace vaxo
