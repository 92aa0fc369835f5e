#include "vaxo_server_plugins/google_drive/router.h"

#include "vaxo_server_plugins/google_drive/constant.h"
#include "vaxo_server_plugins/google_drive/routes/convert.h"
#include "vaxo_server_plugins/google_drive/routes/download.h"
#include "vaxo_server_plugins/google_drive/routes/files.h"
#include "vaxo_server_plugins/google_drive/routes/permissions.h"

namespace vaxo_server_plugins::google_drive {

std::string GoogleDriveApiRoutes::integration_name() const { return kGoogleDrivePluginName; }

void GoogleDriveApiRoutes::_init_routes() {
  // The groups register their handlers and are not kept: the handlers hold what they need.
  routes::GoogleDriveFilesRoutes(router, auth_scheme_function(), cache);
  routes::GoogleDrivePermissionsRoutes(router, auth_scheme_function());
  routes::GoogleDriveDownloadRoutes(router, auth_scheme_function());
  routes::GoogleDriveConvertRoutes(router, auth_scheme_function());
}

}  // namespace vaxo_server_plugins::google_drive
