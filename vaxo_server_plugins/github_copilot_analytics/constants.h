#pragma once
// Values of the Copilot seat plug-in: its name, and what its GitHub calls are made with.
//
// Settings (read from the host's ConfigService at every call):
//   GITHUB_API_BASE_URL  GitHub REST API base, shared with the GitHub plug-in
//                        (default https://api.github.com; a trailing "/" is dropped)
#include <string>

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_server_plugins::github_copilot_analytics {

// The plug-in's name: its routes' and tools' prefix and the connector of its integrations.
inline constexpr const char* kCopilotPluginName = "github_copilot_analytics";

// Value of the "X-GitHub-Api-Version" header.
inline constexpr const char* CURRENT_API_VERSION = "2022-11-28";
// Seconds one GitHub call may take, connection included.
inline constexpr int DEFAULT_TIMEOUT = 10;

// The GitHub REST API base in force: GITHUB_API_BASE_URL, or GitHub's public API.
std::string BASE_API_GITHUB_URL(const vaxo_core::ConfigService& config);

}  // namespace vaxo_server_plugins::github_copilot_analytics
