/*
 * Ties the Drive routes to the Google base plug-in: it supplies the name and scopes, and builds
 * the route set from services the base holds.
 */
#include "vaxo_server_plugins/google_drive/plugin.h"

#include "vaxo_server_plugins/google_drive/constant.h"
#include "vaxo_server_plugins/google_drive/router.h"

namespace vaxo_server_plugins::google_drive {

GoogleDriveApiPlugin::GoogleDriveApiPlugin(const vaxo_core::HostServices& services)
    : google::GoogleApiPlugin(services) {}

std::string GoogleDriveApiPlugin::name() const { return kGoogleDrivePluginName; }

// The summaries depend on userinfo.email: account_email throws when Google's answer lacks the
// address.
std::vector<std::string> GoogleDriveApiPlugin::scope() const {
  return {"openid",
          "https://www.googleapis.com/auth/userinfo.email",
          "https://www.googleapis.com/auth/userinfo.profile",
          "https://www.googleapis.com/auth/drive",
          "https://www.googleapis.com/auth/drive.file",
          "https://www.googleapis.com/auth/drive.metadata.readonly"};
}

void GoogleDriveApiPlugin::_set_routes() {
  // The routes go onto the inherited router and share the base's services, cache and
  // configuration.
  routes = google::GoogleApiRoutes::make<GoogleDriveApiRoutes>(router, default_auth_scheme_function(),
                                                               client_aware_service, verify_token_service,
                                                               third_party_integration_service, cache, config);
}

std::shared_ptr<GoogleDriveApiPlugin> make_google_drive_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<GoogleDriveApiPlugin>(services);
  // Setup is a separate step after construction, because virtual calls made in a base constructor
  // would not reach this class's overrides.
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::google_drive
