#include "vaxo_server_plugins/code_interpreter/plugin.h"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::code_interpreter {

namespace {

const char* const kOauth2NotSupported =
    "OAuth2 authorization not supported by this plugin. Code Interpreter automatically enabled for all clients.";
const char* const kCustomConfigurationNotSupported =
    "\n"
    "            Custom configuration not supported by this plugin. \n"
    "            Code Interpreter automatically enabled for all clients. If this error occurs, this means that\n"
    "            the plugin is not enabled for everyone.\n"
    "            ";

// The setting, "" when unset; a missing one is logged once here.
std::string required_setting(const vaxo_core::ConfigService& config, const char* key) {
  std::string value = config.get_string(key);
  if (value.empty()) {
    spdlog::warn("Missing required environment variables: {}. Code Interpreter will be disabled.", key);
  }
  return value;
}

}  // namespace

CodeInterpreterPlugin::CodeInterpreterPlugin(const vaxo_core::HostServices& services)
    : config(services.config),
      client_aware_service(services.client_aware_service),
      token_service(services.verify_token_service),
      api_key(required_setting(*config, E2B_API_KEY_ENV)),
      domain(required_setting(*config, E2B_DOMAIN_ENV)),
      template_id(config->get_optional(E2B_TEMPLATE_PYTHON_ENV)),
      auth_scheme(api_key.empty() ? nullptr : std::make_shared<const auth::BearerTokenAuthentication>(api_key)) {}

void CodeInterpreterPlugin::setup() {
  common::ThirdPartyIntegrationPlugin::setup();
  routes_ = std::make_unique<CodeInterpreterApiRoutes>(
      router, config, [this] { return default_auth_scheme(); }, client_aware_service, token_service);
}

void CodeInterpreterPlugin::_check_plugin_enabled() const {
  if (!is_enabled()) {
    throw std::runtime_error("Code Interpreter plugin is disabled. Missing required environment variables.");
  }
}

common::auth::PluginAuthenticationSchemeResponse CodeInterpreterPlugin::available_auth_schemes() const { return {}; }

std::string CodeInterpreterPlugin::initialize_authorization(const std::string&, const common::ExposedDefaultHeaders&) {
  _check_plugin_enabled();
  throw vaxo_core::NotImplementedError(kOauth2NotSupported);
}

vaxo_core::Json CodeInterpreterPlugin::initialize_custom_configuration(const vaxo_core::Json&,
                                                                       const common::ExposedDefaultHeaders&) {
  _check_plugin_enabled();
  throw vaxo_core::NotImplementedError(kCustomConfigurationNotSupported);
}

std::optional<std::string> CodeInterpreterPlugin::success_authorize_callback(const vaxo_core::Json&) {
  _check_plugin_enabled();
  throw vaxo_core::NotImplementedError(kOauth2NotSupported);
}

void CodeInterpreterPlugin::remove_integration(const std::string&, const common::ExposedDefaultHeaders&) {
  _check_plugin_enabled();
  throw vaxo_core::NotImplementedError(
      "Removing integration not supported by this plugin. Code Interpreter automatically enabled for all clients.");
}

void CodeInterpreterPlugin::select_integration(const std::string&, const common::ExposedDefaultHeaders&) {
  _check_plugin_enabled();
  throw vaxo_core::NotImplementedError(
      "Selecting integration not supported by this plugin. Code Interpreter automatically enabled for all clients.");
}

vaxo_core::Json CodeInterpreterPlugin::get_integration(const std::string&, const common::ExposedDefaultHeaders&) {
  _check_plugin_enabled();
  throw vaxo_core::NotImplementedError(
      "Getting integration not supported by this plugin. Code Interpreter automatically enabled for all clients.");
}

bool CodeInterpreterPlugin::user_has_integration(const common::ExposedDefaultHeaders&) { return is_enabled(); }

std::shared_ptr<CodeInterpreterPlugin> make_code_interpreter_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<CodeInterpreterPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::code_interpreter
