#include "vaxo/plugins.h"

namespace vaxo {

void mount_plugins(vaxo_web::App& /*app*/, const vaxo_core::HostServices& /*services*/) {
  // No plug-in is built into this program yet: each plug-in, once built, is created here with
  // the host's services and handed to the HTTP handler (base prefix kPluginRoutePrefix).
}

}  // namespace vaxo
