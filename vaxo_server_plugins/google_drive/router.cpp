#include "vaxo_server_plugins/google_drive/router.h"

#include "vaxo_server_plugins/google_drive/constant.h"
#include "vaxo_server_plugins/google_drive/routes/files.h"

namespace vaxo_server_plugins::google_drive {

std::string GoogleDriveApiRoutes::integration_name() const { return kGoogleDrivePluginName; }

void GoogleDriveApiRoutes::_init_routes() {
  // The groups register their handlers and are not kept: the handlers hold what they need.
  routes::GoogleDriveFilesRoutes(router, auth_scheme_function(), cache);
}

}  // namespace vaxo_server_plugins::google_drive
