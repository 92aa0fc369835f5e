#include "vaxo/environment_settings.h"

#include <cstdlib>

#include "vaxo_core/logging.h"

namespace vaxo {

const std::vector<std::string>& environment_only_settings() {
  static const std::vector<std::string> names{
      "VAXO_WHITELISTED_KEYS",   "VAXO_API_URL",        "VAXO_SQLITE_ROOT",     "VAXO_SQL_CONNECT_TIMEOUT",
      "VAXO_SQL_STATEMENT_TIMEOUT", "VAXO_SQL_MAX_RESULT_BYTES", "VAXO_API_KEY", "ALLOWED_EMAIL_DOMAIN",
      "GOOGLE_CLIENT_ID",        "GOOGLE_CLIENT_SECRET", "GOOGLE_TOKENINFO_URL", "GOOGLE_USERINFO_URL",
      "GOOGLE_TOKEN_URL"};
  return names;
}

std::vector<std::string> environment_only_settings_in_file(const vaxo_core::ConfigService& config) {
  std::vector<std::string> out;
  for (const std::string& name : environment_only_settings())
    if (std::getenv(name.c_str()) == nullptr && config.get_optional(name)) out.push_back(name);
  return out;
}

void warn_about_environment_only_settings(const vaxo_core::ConfigService& config) {
  auto log = vaxo_core::get_logger("vaxo.settings");
  for (const std::string& name : environment_only_settings_in_file(config)) {
    if (name == "VAXO_API_URL") {
      // The plug-ins' OAuth2 redirects read the settings file; the MCP sign-in does not.
      log->warn("Setting VAXO_API_URL is in the settings file but not in the environment: the MCP Google sign-in "
                "reads it from the environment only and uses its built-in default");
    } else {
      log->warn("Setting {} is in the settings file but not in the environment: it is read from the environment "
                "only, so it has no effect",
                name);
    }
  }
}

}  // namespace vaxo
