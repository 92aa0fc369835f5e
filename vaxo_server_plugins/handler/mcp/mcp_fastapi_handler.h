#pragma once
// The MCP plug-in handler: offers every plug-in as an MCP server mounted at "/" + name + "/mcp"
// on the host application, each eligible route of its Router becoming the tool
// "<plug-in>_<handler>" that runs the route handler in process with the same API-key check and
// the same {"data", "meta"} envelope as the HTTP route. Tool results: the envelope,
// {"redirect": url, "status": code} or, for a failure (bad arguments, the handler's error),
// {"error": message} with isError true; a refused API key is the call's error. It also serves the protected-resource metadata route and the OAuth proxy routes at
// the host's root.
//
// Routes offered as no tool: those marked exclude_from_mcp, the integration routes (first
// path segment "integrations", "integration-exists", "success-authorize-callback"), and those
// whose request record requires an uploaded file or raw bytes.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vaxo_core/host.h"
#include "vaxo_mcp/mcp.h"
#include "vaxo_server_plugins/handler/fastapi_schema.h"
#include "vaxo_server_plugins/handler/interface.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_token_mapper.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_token_verifier.h"
#include "vaxo_server_plugins/handler/mcp/header_manager.h"
#include "vaxo_server_plugins/handler/mcp/mcp_generator.h"
#include "vaxo_web/app.h"

namespace vaxo_server_plugins::handler::mcp {

// Host name under which in-process requests reach a plug-in's MCP application.
inline constexpr const char* IN_PROCESS_HOST = "vaxo-mcp.internal";

class McpFastApiHandler : public HttpHandler {
 public:
  static const std::vector<std::string>& default_excluded_endpoints();

  // `app` must outlive the handler. `token_mapper` may be null (no Google identity mapping).
  McpFastApiHandler(vaxo_web::App& app, std::shared_ptr<McpServerMap> mcps, std::shared_ptr<McpAppMap> mcp_apps,
                    std::shared_ptr<vaxo_mcp::McpHttpApp> oauth_app = nullptr, std::string base_api_prefix = "/api",
                    std::shared_ptr<handler::auth::AuthenticationSchema> authentication_schema = nullptr,
                    std::shared_ptr<auth::VaxoTokenMapper> token_mapper = nullptr, std::string mcp_name = "vaxo",
                    std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service = nullptr);
  // Waits for the background tool creation of remote tool-server plug-ins.
  ~McpFastApiHandler() override;

  std::vector<std::string> excluded_endpoints = default_excluded_endpoints();

  // Mounts the plug-in's MCP application and creates its tools. The reference form requires
  // the plug-in to outlive the handler.
  void initialize_plugin(Plugin& plugin) override;
  void initialize_plugin(const std::shared_ptr<Plugin>& plugin) { initialize_mcp(plugin); }
  void initialize_mcp(const std::shared_ptr<Plugin>& plugin) { _setup_mcp(app, plugin); }
  void _setup_mcp(vaxo_web::App& app, const std::shared_ptr<Plugin>& plugin);

  std::shared_ptr<SchemaExtractor> get_schema_extractor() override { return _schema_extractor; }
  void handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) override;

  // ---- tools -------------------------------------------------------------------------------
  void _create_tools(const std::shared_ptr<Plugin>& plugin);
  // Waits for a remote tool-server plug-in's tools, then creates them (runs on the caller's
  // thread; _setup_mcp runs it on a background thread).
  void _create_tools_remote(const std::shared_ptr<Plugin>& plugin);
  // The tool for one route, or nothing when the handler cannot be a tool.
  std::optional<vaxo_mcp::Tool> _create_tool_wrapper(const std::string& name, const RouteHandlerPtr& handler);
  bool _is_invalid_mcp_tool(const RouteHandler& handler) const;
  // Waits until all background tool creations started so far have finished.
  void wait_for_background_tasks();

  // ---- argument models ---------------------------------------------------------------------
  static bool _is_excluded_parameter(const vaxo_model::TypeDesc& type);
  static bool _is_excluded_mcp_request_field(const vaxo_model::TypeDesc& type);
  // Throws std::invalid_argument when `model_type` is no record type.
  static bool _check_mcp_request_parameter(const vaxo_model::TypeDesc& model_type);
  static bool _has_unsupported_mcp_request_parameters(const RouteHandler& handler);
  static vaxo_model::RecordTypePtr _process_pydantic_model_for_mcp(const vaxo_model::RecordTypePtr& model_type);
  // (exposed fields, validation fields)
  static std::pair<std::vector<vaxo_model::FieldInfo>, std::vector<vaxo_model::FieldInfo>> _process_handler_parameters(
      const std::vector<vaxo_model::ParamInfo>& sig);

  // ---- tool calls --------------------------------------------------------------------------
  // Runs the wrapped handler with the arguments; the result map (failures rethrown).
  Json _execute_and_process_response(const WrappedHandler& wrapped, const Json& arguments,
                                     vaxo_model::ObjectTable& objects, const std::string& tool_name) const;
  static Json _process_colon_separated_api_key(const Json& headers) { return process_colon_separated_api_key(headers); }

  // ---- protected-resource metadata ---------------------------------------------------------
  vaxo_web::Response _handle_oauth_protected_resource(vaxo_web::Request& request) const;
  std::optional<std::string> _extract_plugin_name_from_resource(const std::optional<std::string>& resource) const;
  static std::optional<std::string> _derive_base_url(const std::optional<std::string>& resource);
  static Json _rewrite_well_known_payload(const Json& payload, const std::string& plugin_name,
                                          const std::string& base_url, const std::string& plugin_mcp_url);
  static std::string _rewrite_mcp_url(const std::string& value, const std::string& plugin_name,
                                      const std::string& base_url, const std::string& plugin_mcp_url);

  // ---- OAuth routes ------------------------------------------------------------------------
  void _mount_oauth_routes();
  vaxo_web::Response _handle_proxy_routes(vaxo_web::Request& request) const;

  void _bind_auth_schema_to_verifier();
  std::shared_ptr<auth::VaxoTokenVerifier> _get_vaxo_token_verifier() const;

  vaxo_web::App& app;
  const std::string mcp_name;
  const std::shared_ptr<McpServerMap> mcps;
  const std::shared_ptr<McpAppMap> mcp_apps;
  const std::shared_ptr<vaxo_mcp::McpHttpApp> oauth_app;
  const std::shared_ptr<auth::VaxoTokenMapper> _token_mapper;
  const std::shared_ptr<VaxoHeaderManager> _header_manager;
  const std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service;

 private:
  std::shared_ptr<FastApiSchemaExtractor> _schema_extractor = std::make_shared<FastApiSchemaExtractor>();
  bool _oauth_resource_route_registered = false;
  std::set<std::pair<std::string, std::string>> copied_oauth_routes_;  // (method, path)
  std::mutex tasks_mutex_;
  std::vector<std::thread> tasks_;
};

// What `vaxo serve` keeps alive: the servers, the handler and the running lifespans.
struct McpPlugins {
  std::shared_ptr<McpGenerator> generator;
  std::shared_ptr<McpFastApiHandler> handler;
  std::unique_ptr<McpGenerator::Lifespan> lifespan;
};

// Builds the MCP servers of `plugins`, mounts them on `app` (after the HTTP binding's mount)
// and starts their lifespans. Keep the answer for as long as `app` serves. `listen_host` is
// the address the HTTP server listens on (empty: not known); with the allow-list settings it
// decides which Host and Origin headers the MCP endpoints accept (vaxo_mcp/server.h).
std::shared_ptr<McpPlugins> mount_mcp_plugins(vaxo_web::App& app, const std::vector<std::shared_ptr<Plugin>>& plugins,
                                              const vaxo_core::HostServices& services,
                                              std::shared_ptr<handler::auth::AuthenticationSchema> authentication_schema,
                                              const std::string& listen_host = {});

}  // namespace vaxo_server_plugins::handler::mcp
