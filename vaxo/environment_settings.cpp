#include "vaxo/environment_settings.h"

#include <cstdlib>

#include "vaxo/known_settings.h"
#include "vaxo_core/logging.h"
#include "vaxo_server_plugins/handler/mcp/mcp_generator.h"

namespace vaxo {

const std::vector<std::string>& environment_only_settings() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const KnownSetting& s : known_settings())
      if (s.source != SettingSource::settings) out.emplace_back(s.name);
    return out;
  }();
  return names;
}

std::vector<std::string> environment_only_settings_in_file(const vaxo_core::ConfigService& config) {
  std::vector<std::string> out;
  for (const std::string& name : environment_only_settings())
    if (std::getenv(name.c_str()) == nullptr && config.get_optional(name)) out.push_back(name);
  return out;
}

void warn_about_environment_only_settings(const vaxo_core::ConfigService& config) {
  using vaxo_server_plugins::handler::mcp::McpGenerator;
  auto log = vaxo_core::get_logger("vaxo.settings");
  const char* api_url = std::getenv("VAXO_API_URL");
  // With the sign-in on, its public URL matters more than where the setting was looked for.
  const bool sign_in_without_url = McpGenerator::google_sign_in_configured() && (api_url == nullptr || *api_url == 0);
  for (const std::string& name : environment_only_settings_in_file(config)) {
    if (name == "VAXO_API_URL") {
      if (sign_in_without_url) continue;
      // The plug-ins' OAuth2 redirects read the settings file; the MCP sign-in does not.
      log->warn("Setting VAXO_API_URL is in the settings file but not in the environment: the plug-ins' OAuth2 "
                "redirects use it, but the MCP Google sign-in reads it from the environment only and would use "
                "its built-in default {}",
                vaxo_server_plugins::handler::mcp::DEFAULT_VAXO_API_URL);
    } else if (name == "GOOGLE_CLIENT_ID" || name == "GOOGLE_CLIENT_SECRET") {
      log->warn("Setting {} is in the settings file but not in the environment: the Google plug-ins use it, but the "
                "MCP Google sign-in reads it from the environment only, so MCP has no Google sign-in",
                name);
    } else {
      log->warn("Setting {} is in the settings file but not in the environment: it is read from the environment "
                "only, so it has no effect",
                name);
    }
  }
  if (sign_in_without_url) {
    log->warn("The MCP Google sign-in is on but VAXO_API_URL is not set in the environment: the sign-in's issuer "
              "and the resource_metadata of the MCP endpoints name {}, so MCP clients are sent there to sign in; "
              "set VAXO_API_URL in the environment to this server's public URL",
              vaxo_server_plugins::handler::mcp::DEFAULT_VAXO_API_URL);
  }
}

}  // namespace vaxo
