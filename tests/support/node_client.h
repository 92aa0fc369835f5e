#pragma once
// Running the official MCP TypeScript SDK client scripts in tests/mcp_client from a test.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vaxo_test {

// tests/mcp_client, where scripts/test installs the pinned SDK with npm ci.
std::filesystem::path mcp_client_dir();

// Why the Node client cannot run here (node missing, SDK not installed), or nothing.
std::optional<std::string> node_client_unavailable();

// The command's exit status and its standard output (with standard error when the command
// redirects it).
std::pair<int, std::string> run_command(const std::string& command);

// A single-quoted shell word.
std::string shell_quote(const std::string& text);

// Runs mcp_plugin.mjs against `url` sending `headers`, then the calls [{"name", "arguments"}].
// Exit status and everything the script printed.
std::pair<int, std::string> run_plugin_client(const std::string& url, const nlohmann::ordered_json& headers,
                                              const nlohmann::ordered_json& calls);

// run_plugin_client's JSON line; a failed run is a test failure and gives null.
nlohmann::ordered_json call_plugin_tools(const std::string& url, const nlohmann::ordered_json& headers,
                                         const nlohmann::ordered_json& calls);

}  // namespace vaxo_test

#define VAXO_REQUIRE_NODE_CLIENT()                                    \
  do {                                                                \
    if (auto why = ::vaxo_test::node_client_unavailable()) GTEST_SKIP() << *why; \
  } while (0)
