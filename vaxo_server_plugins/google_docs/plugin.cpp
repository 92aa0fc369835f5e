#include "vaxo_server_plugins/google_docs/plugin.h"

#include "vaxo_server_plugins/google_docs/constant.h"
#include "vaxo_server_plugins/google_docs/router.h"

namespace vaxo_server_plugins::google_docs {

GoogleDocsApiPlugin::GoogleDocsApiPlugin(const vaxo_core::HostServices& services) : GoogleApiPlugin(services) {}

std::string GoogleDocsApiPlugin::name() const { return kGoogleDocsPluginName; }

std::vector<std::string> GoogleDocsApiPlugin::scope() const {
  return {"openid",
          "https://www.googleapis.com/auth/userinfo.email",
          "https://www.googleapis.com/auth/userinfo.profile",
          "https://www.googleapis.com/auth/documents",
          "https://www.googleapis.com/auth/drive",
          "https://www.googleapis.com/auth/drive.file"};
}

void GoogleDocsApiPlugin::_set_routes() {
  routes = google::GoogleApiRoutes::make<GoogleDocsApiRoutes>(router, default_auth_scheme_function(),
                                                              client_aware_service, verify_token_service,
                                                              third_party_integration_service, cache, config);
}

std::shared_ptr<GoogleDocsApiPlugin> make_google_docs_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<GoogleDocsApiPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::google_docs
