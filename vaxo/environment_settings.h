#pragma once
// Settings that are read from the process environment only (the MCP Google sign-in, master
// keys, the SQL plug-in's limits): given in the settings file alone, they have no effect there
// (GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET and VAXO_API_URL are read from the file by the
// plug-ins, but not by the MCP sign-in).
#include <string>
#include <vector>

#include "vaxo_core/config_service.h"

namespace vaxo {

// Every setting read from the environment only, in the order of docs/settings.md.
const std::vector<std::string>& environment_only_settings();

// The environment-only settings that `config` has from its settings file (or an override)
// while the environment does not set them.
std::vector<std::string> environment_only_settings_in_file(const vaxo_core::ConfigService& config);

// Logs a warning naming each such setting (never its value), and one when the MCP Google
// sign-in is on while VAXO_API_URL is not in the environment (its issuer is then the default
// public host).
void warn_about_environment_only_settings(const vaxo_core::ConfigService& config);

}  // namespace vaxo
