#pragma once
// Code interpreter plug-in ("code_interpreter"): runs a caller's Python code in a fresh E2B
// sandbox per request, with an optional data set pre-loaded as `df`, and answers its output and
// the files it created (router.h, helper/execute_code.h). Every admitted caller runs under the
// plug-in's own E2B API key; there is no per-user integration, so six integration operations
// refuse, "/integration-exists" tells whether the plug-in is enabled and "/auth-schema" is empty.
//
// Settings (constant.h): E2B_API_KEY and E2B_DOMAIN are required (read when the plug-in is made;
// one warning per missing one, and the plug-in then counts as disabled), E2B_TEMPLATE_PYTHON,
// E2B_API_URL and E2B_SANDBOX_URL are optional. Each request reads the domain, the template and
// the URLs again.
//
// Routes, in registration order: the seven integration routes of the base (common/plugin.h),
// then POST "/execute_code" (routes/execute_code.h).
#include <memory>
#include <optional>
#include <string>

#include "vaxo_core/host.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/code_interpreter/constant.h"
#include "vaxo_server_plugins/code_interpreter/router.h"
#include "vaxo_server_plugins/common/plugin.h"

namespace vaxo_server_plugins::code_interpreter {

// Code Interpreter plugin.
class CodeInterpreterPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  // Reads E2B_API_KEY, E2B_DOMAIN and E2B_TEMPLATE_PYTHON; never fails for a missing one.
  explicit CodeInterpreterPlugin(const vaxo_core::HostServices& services);

  std::string name() const override { return kCodeInterpreterPluginName; }
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Code Interpreter plugin"; }

  // The integration routes, then POST "/execute_code".
  void setup() override;

  // Enabled exactly when both the API key and the domain are non-empty.
  bool is_enabled() const { return !api_key.empty() && !domain.empty(); }
  // Throws std::runtime_error("Code Interpreter plugin is disabled. Missing required environment
  // variables.") unless enabled.
  void _check_plugin_enabled() const;

  // Always {"supported_auth_types": []}.
  common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;
  // Each checks that the plug-in is enabled, then throws vaxo_core::NotImplementedError.
  std::string initialize_authorization(const std::string& callback_url,
                                       const common::ExposedDefaultHeaders& headers) override;
  vaxo_core::Json initialize_custom_configuration(const vaxo_core::Json& configuration,
                                                  const common::ExposedDefaultHeaders& headers) override;
  std::optional<std::string> success_authorize_callback(const vaxo_core::Json& params) override;
  void remove_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;
  vaxo_core::Json get_integration(const std::string& user_identifier,
                                  const common::ExposedDefaultHeaders& headers) override;
  // Whether the plug-in is enabled; the headers are not read.
  bool user_has_integration(const common::ExposedDefaultHeaders& headers) override;

  // The plug-in's E2B credential, or null without an API key.
  std::shared_ptr<const auth::AuthenticationScheme> default_auth_scheme() const { return auth_scheme; }
  // The route set, once setup() has run.
  const CodeInterpreterApiRoutes& routes() const { return *routes_; }

  const std::shared_ptr<const vaxo_core::ConfigService> config;
  const std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<vaxo_core::VerifyTokenService> token_service;
  const std::string api_key;
  const std::string domain;
  const std::optional<std::string> template_id;
  const std::shared_ptr<const auth::BearerTokenAuthentication> auth_scheme;

 private:
  std::unique_ptr<CodeInterpreterApiRoutes> routes_;
};

// Makes the plug-in with the host's services and registers its routes.
std::shared_ptr<CodeInterpreterPlugin> make_code_interpreter_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::code_interpreter
