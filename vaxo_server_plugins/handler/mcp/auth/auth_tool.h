#pragma once
// Authentication tool generator: the two integration tools of every plug-in MCP server whose
// plug-in offers at least one credential set-up, "initiate_<name>_integration" (starts an
// OAuth2 authorization or stores a custom configuration for the caller) and
// "check_user_has_<name>_integration".
#include <memory>
#include <string>
#include <vector>

#include "vaxo_mcp/mcp.h"
#include "vaxo_server_plugins/handler/plugin.h"

namespace vaxo_server_plugins::handler::mcp {
class VaxoHeaderManager;
}

namespace vaxo_server_plugins::handler::mcp::auth {

class VaxoTokenMapper;

// Adds the initiate tool, then the check tool, to `mcp`; nothing when the plug-in lists no
// scheme or is no integration plug-in.
void initialize_authentication_tool(vaxo_mcp::McpServer& mcp, const std::shared_ptr<Plugin>& plugin,
                                    std::shared_ptr<VaxoTokenMapper> token_mapper = nullptr);

std::string _generate_initiate_integration_tool_description(const std::string& plugin_name,
                                                            const std::vector<std::string>& available_authentication_methods);

// The check tool's description.
std::string _generate_check_integration_tool_description(const std::string& plugin_name);

// The enumeration name of a plug-in's authentication types: "sql" -> "SqlAuthType".
std::string _auth_type_enum_name(const std::string& plugin_name);

// The initiate tool (name, description, argument record and function).
vaxo_mcp::Tool _generate_tool_handler(const std::string& tool_name, const std::string& tool_description,
                                      const std::shared_ptr<Plugin>& plugin,
                                      std::shared_ptr<VaxoTokenMapper> token_mapper = nullptr,
                                      std::shared_ptr<VaxoHeaderManager> header_manager = nullptr);

}  // namespace vaxo_server_plugins::handler::mcp::auth
