#pragma once
// MCP servers over streamable HTTP (stateless, JSON responses).
//
//   auto server = std::make_shared<vaxo_mcp::McpServer>("vaxo_github", auth_or_nullptr);
//   server->add_tool(vaxo_mcp::Tool::from_record(...));
//   auto app = server->http_app("/mcp", true);   // a vaxo_web::App
//   host.mount("/github", app);                  // MCP at POST /github/mcp
//
// The endpoint speaks JSON-RPC 2.0 in both eras of the protocol (era.h: how a request's era is
// read, and the rules of the modern era, 2026-07-28). Every POST stands alone (no
// Mcp-Session-Id is issued). In the legacy era (initialize, 2024-11-05 to 2025-11-25):
//   - a request is answered 200 application/json with its response; notifications and client
//     responses are answered 202 with an empty body;
//   - unparsable JSON: 400, -32700; not a JSON-RPC message: 400, -32600; unknown method:
//     -32601; bad parameters: -32602;
//   - batches (JSON arrays) are served for protocol versions that have them (2024-11-05,
//     2025-03-26, also assumed when the MCP-Protocol-Version header is absent) and refused
//     with -32600 for the later ones; a batch of more than kMaxBatchMessages messages is
//     answered with one -32600 error (400) and none of it runs;
//   - an MCP-Protocol-Version header naming a version neither era knows: 400, -32022 with the
//     supported versions (both eras);
//   - DNS-rebinding protection, 403 with a JSON-RPC error (see HttpAppOptions):
//       listening on a loopback address: the Host header must name localhost, 127.0.0.1,
//       [::1] or the listening address (any port), or a host of the host allow-list
//       (VAXO_ALLOWED_HOSTS); an Origin header, when sent, must name one of those loopback
//       hosts (any port), be the request's own host, or be on the origin allow-list
//       (VAXO_MCP_ALLOWED_ORIGINS; "*" allows any);
//       listening elsewhere (or the address unknown): an Origin header, when sent, must be the
//       request's own host or on the origin allow-list; the Host header is checked only when
//       the host allow-list is set;
//   - a call that a part of the host failed (the store, Redis): 503 with Retry-After and the
//     JSON-RPC error -32000 of unavailable.h (in a batch, that message's answer alone);
//   - an Accept header that admits neither JSON nor event streams: 406;
//   - GET and DELETE on the endpoint: 405 (both eras).
// With an auth provider, the endpoint first demands a bearer token (auth.h), and the
// application also serves GET /.well-known/oauth-protected-resource<path> (RFC 9728) and the
// provider's own routes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_core/snapshot.h"
#include "vaxo_mcp/auth.h"
#include "vaxo_mcp/context.h"
#include "vaxo_mcp/era.h"
#include "vaxo_mcp/tool.h"
#include "vaxo_web/app.h"

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Thrown by method handlers to answer a JSON-RPC error.
class JsonRpcError : public std::runtime_error {
 public:
  JsonRpcError(int code, const std::string& message, Json data = nullptr)
      : std::runtime_error(message), code_(code), data_(std::move(data)) {}
  int code() const noexcept { return code_; }
  const Json& data() const noexcept { return data_; }

 private:
  int code_;
  Json data_;
};

// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}
Json jsonrpc_error(const Json& id, int code, const std::string& message, const Json& data = nullptr);

// Most messages one batch may hold.
inline constexpr std::size_t kMaxBatchMessages = 16;

struct HttpAppOptions {
  bool stateless_http = true;
  // The address the HTTP server listens on ("127.0.0.1", "::1", "0.0.0.0", "localhost").
  // A loopback address turns on the Host check. Empty: not known, served by the rule for
  // other addresses.
  std::string listen_host;
  // Extra allowed Origin values ("https://app.example.com", "*"). Empty: the setting
  // VAXO_MCP_ALLOWED_ORIGINS (comma-separated).
  std::vector<std::string> allowed_origins;
  // Extra allowed Host values: a name ("mcp.example.com", any port), a name and port
  // ("mcp.example.com:8443") or "*". Empty: the setting VAXO_ALLOWED_HOSTS (comma-separated).
  std::vector<std::string> allowed_hosts;
  // The largest message body the endpoint reads (413 beyond; setting VAXO_MCP_MAX_BODY_BYTES).
  std::size_t max_message_bytes = 4 * 1024 * 1024;

  // The options of a server listening on `listen_host`, with both allow-lists and the message
  // limit read from `config`.
  static HttpAppOptions from_config(const vaxo_core::ConfigService& config, std::string listen_host = {});
};

// Whether `host` (a name or an address, IPv6 with or without brackets) is a loopback address
// or "localhost".
bool is_loopback_host(std::string_view host);

class McpServer;

// The HTTP application of one server, with its lifespan: start hooks run in order by
// startup(), stop hooks of the started ones in reverse order by shutdown().
class McpHttpApp : public vaxo_web::App {
 public:
  McpHttpApp(std::shared_ptr<McpServer> server, std::string path);
  ~McpHttpApp();

  const std::string& mcp_path() const { return path_; }
  const std::shared_ptr<McpServer>& server() const { return server_; }

  void add_lifespan(std::function<void()> start, std::function<void()> stop = {});
  // Runs the server's and this application's start hooks; a failing hook stops the ones
  // already started (reverse order) and rethrows. Calling it again while started does nothing.
  void startup();
  // Runs the stop hooks of everything started, in reverse order. Idempotent.
  void shutdown();
  bool started() const;

  // RAII form: starts on construction, stops on destruction.
  class Lifespan {
   public:
    explicit Lifespan(McpHttpApp& app) : app_(&app) { app_->startup(); }
    ~Lifespan() { if (app_) app_->shutdown(); }
    Lifespan(Lifespan&& o) noexcept : app_(o.app_) { o.app_ = nullptr; }
    Lifespan(const Lifespan&) = delete;
    Lifespan& operator=(const Lifespan&) = delete;
    Lifespan& operator=(Lifespan&&) = delete;

   private:
    McpHttpApp* app_;
  };
  Lifespan lifespan() { return Lifespan(*this); }

 private:
  struct Hook {
    std::function<void()> start, stop;
  };
  std::shared_ptr<McpServer> server_;
  std::string path_;
  mutable std::mutex lifespan_mutex_;
  std::vector<Hook> hooks_;
  std::vector<std::function<void()>> started_stops_;
  bool started_ = false;
};

class McpServer : public std::enable_shared_from_this<McpServer> {
 public:
  // `auth` null is the "not set" marker: no authentication.
  explicit McpServer(std::string name, std::shared_ptr<AuthProvider> auth = nullptr, std::string version = "0.1.0",
                     std::string instructions = {});
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::shared_ptr<AuthProvider>& auth() const { return auth_; }

  // Adds (or replaces, keeping its place) a tool. Safe while serving. Constant work: the
  // table that calls and tools/list read is made again once, on the first read after changes.
  McpServer& add_tool(Tool tool);
  // Registers `function` under `name`, its arguments described by `parameters`.
  McpServer& tool(std::string name, std::string description, vaxo_model::RecordTypePtr parameters,
                  ToolFunction function) {
    return add_tool(Tool::from_record(std::move(name), std::move(description), std::move(parameters), std::move(function)));
  }
  bool remove_tool(const std::string& name);
  std::shared_ptr<const Tool> get_tool(const std::string& name) const;
  std::vector<std::shared_ptr<const Tool>> tools() const;

  // Lifespan hooks, run by every HTTP application's startup()/shutdown().
  void add_lifespan(std::function<void()> start, std::function<void()> stop = {});

  // The server's HTTP application serving MCP at `path` ("/mcp"; empty: no MCP endpoint, only
  // the provider's routes). Sessions are never issued: the application is stateless either way.
  std::shared_ptr<McpHttpApp> http_app(const std::string& path = "/mcp", bool stateless_http = true);
  std::shared_ptr<McpHttpApp> http_app(const std::string& path, HttpAppOptions options);

  // Handles one legacy-era JSON-RPC message (object) or batch (array) in process. Returns the
  // response (object or array), or null when nothing is answered (notifications only).
  // `protocol_version` is the MCP-Protocol-Version in force (empty: not given). A call that a
  // part of the host failed is answered with unavailable.h's error and, for a lone message,
  // sets ctx.request_context.unavailable (the endpoint then answers 503).
  Json handle_message(const Json& message, Context& ctx, std::string_view protocol_version = {}) const;

  // Runs one tools/call: the CallToolResult. Unknown tool: JsonRpcError -32602; a tool that a
  // part of the host failed: its vaxo_core::InfrastructureError.
  Json call_tool(const std::string& name, const Json& arguments, Context& ctx) const;
  // The same from a tools/call request's params ({"name", "arguments"}), in either era;
  // JsonRpcError -32602 when they are malformed.
  Json tools_call(const Json& params, Context& ctx) const;

  // The tools/list result ({"tools": [...]}) and its JSON text, made once per change of the
  // tools and shared by every reader.
  std::shared_ptr<const Json> tools_list() const;
  std::shared_ptr<const std::string> tools_list_text() const;
  // Appends the modern era's tools/list result text: the same tools with "resultType", the cache
  // hints (era.h) and the server's _meta.
  void append_modern_tools_list(std::string& out) const;
  // While a remote tool server's tools are still loading, lists say they are about to change
  // (ttlMs 0). Safe while serving.
  void set_tools_loading(bool loading);
  bool tools_loading() const;

  // Kept texts of the modern era: the server/discover result, and the `"_meta":{...}` member
  // naming this server that every result carries.
  const std::string& discover_result_text() const { return discover_text_; }
  const std::string& server_info_member() const { return server_info_member_; }

 private:
  struct ToolTable;
  std::shared_ptr<const ToolTable> table() const;
  Json handle_request(const Json& message, Context& ctx) const;
  Json dispatch(const std::string& method, const Json& params, Context& ctx) const;
  Json initialize(const Json& params) const;

  std::string name_;
  std::string version_;
  std::string instructions_;
  std::shared_ptr<AuthProvider> auth_;
  std::string server_info_member_;
  std::string discover_text_;
  // The tools as changed (guarded by write_mutex_), and the snapshot readers use: null after a
  // change until the next read makes it.
  mutable std::mutex write_mutex_;
  bool tools_loading_ = false;
  std::vector<std::shared_ptr<const Tool>> tools_;
  std::unordered_map<std::string, std::size_t> index_;
  mutable vaxo_core::Snapshot<const ToolTable> table_;
  mutable std::mutex hooks_mutex_;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> hooks_;
  friend class McpHttpApp;
};

}  // namespace vaxo_mcp
