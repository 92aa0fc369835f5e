#include "vaxo_server_plugins/google_mail/plugin.h"

#include "vaxo_server_plugins/google_mail/constants.h"
#include "vaxo_server_plugins/google_mail/router.h"

namespace vaxo_server_plugins::google_mail {

GoogleMailApiPlugin::GoogleMailApiPlugin(const vaxo_core::HostServices& services)
    : google::GoogleApiPlugin(services) {}

std::string GoogleMailApiPlugin::name() const { return kGoogleMailPluginName; }

std::vector<std::string> GoogleMailApiPlugin::scope() const {
  return {"openid",
          "https://mail.google.com/",
          "https://www.googleapis.com/auth/userinfo.email",
          "https://www.googleapis.com/auth/userinfo.profile",
          "https://www.googleapis.com/auth/gmail.readonly",
          "https://www.googleapis.com/auth/gmail.modify",
          "https://www.googleapis.com/auth/gmail.send",
          "https://www.googleapis.com/auth/gmail.compose",
          "https://www.googleapis.com/auth/gmail.settings.basic"};
}

void GoogleMailApiPlugin::_set_routes() {
  mail_routes_ = google::GoogleApiRoutes::make<GoogleMailApiRoutes>(router, default_auth_scheme_function(),
                                                                    client_aware_service, verify_token_service,
                                                                    third_party_integration_service, cache, config);
  google::GoogleApiPlugin::_set_routes();
}

std::shared_ptr<GoogleMailApiPlugin> make_google_mail_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<GoogleMailApiPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::google_mail
