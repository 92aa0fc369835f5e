#pragma once
// Google Admin API plugin ("google_admin"): lists the groups of a Workspace user through the
// Admin SDK Directory API with the platform's own service account (router.h), not with a user's
// Google account. There is no OAuth2 flow and no integration record: the integration routes
// of the base give fixed answers (below).
//
// Settings (see google/constants.h), read when a request builds its Directory API client:
//   GOOGLE_SERVICE_ACCOUNT_CREDENTIAL, GOOGLE_SERVICE_ACCOUNT_SUBJECT   the service account
//   GOOGLE_ADMIN_DIRECTORY_API_BASE_URL, GOOGLE_API_TIMEOUT_SECONDS     the Directory API calls
// While GOOGLE_SERVICE_ACCOUNT_CREDENTIAL is unset (its default) or holds no usable key
// "/list_groups" answers 503 naming it and what is wrong (router.h); making the plug-in then logs
// one warning saying so.
//
// Routes, in registration order: the seven integration routes of the base (common/plugin.h),
// then POST "/list_groups" (routes/groups.h).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/host.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/common/plugin.h"
#include "vaxo_server_plugins/google_admin/router.h"

namespace vaxo_server_plugins::google_admin {

inline constexpr const char* kGoogleAdminPluginName = "google_admin";

// Google Admin API plugin.
class GoogleAdminApiPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  explicit GoogleAdminApiPlugin(const vaxo_core::HostServices& services);

  std::string name() const override { return kGoogleAdminPluginName; }
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Google Admin API plugin"; }
  // Google's read-only scope of the directory's groups.
  const std::shared_ptr<const std::vector<std::string>> scope;

  // The integration routes, then the route set with POST "/list_groups".
  void setup() override;

  // Fixed answers: none reads its arguments, checks the caller, touches a store or fails.
  // POST /integrations answers {"url": null} ("oauth2") or {"result": null, "success": true}
  // ("custom"); GET /integration-exists {"has_integration": true} for every caller (also the
  // MCP layer's integration check); POST and DELETE /integrations/{id} {"success": true};
  // GET /integrations/{id} an empty result.
  std::string initialize_authorization(const std::string& callback_url,
                                       const common::ExposedDefaultHeaders& headers) override;
  vaxo_core::Json _handle_initialize_authorization(const common::AuthorizationRequest& request,
                                                   const common::ExposedDefaultHeaders& headers) override;
  vaxo_core::Json initialize_custom_configuration(const vaxo_core::Json& configuration,
                                                  const common::ExposedDefaultHeaders& headers) override;
  std::optional<std::string> success_authorize_callback(const vaxo_core::Json& params) override;
  void remove_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const common::ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;
  vaxo_core::Json get_integration(const std::string& user_identifier,
                                  const common::ExposedDefaultHeaders& headers) override;

  // The route set, once setup() has run.
  const GoogleAdminApiRoutes& routes() const { return *routes_; }

  const std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service;
  const std::shared_ptr<vaxo_core::ConfigService> config;

 private:
  // Held for the route's credential function, which refers to it.
  std::unique_ptr<GoogleAdminApiRoutes> routes_;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<GoogleAdminApiPlugin> make_google_admin_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::google_admin
