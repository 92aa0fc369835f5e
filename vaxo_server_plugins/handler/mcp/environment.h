#pragma once
// The process settings that the MCP layer reads straight from the environment (the Google
// sign-in's client, the platform key a signed-in identity is mapped under).
#include <string>

#include "vaxo_core/setting_values.h"

namespace vaxo_server_plugins::handler::mcp {

// The setting's text as vaxo_core::environment_setting reads it; "" when it is not set.
inline std::string env_or_empty(const char* name) { return vaxo_core::environment_setting(name).value_or(""); }

}  // namespace vaxo_server_plugins::handler::mcp
