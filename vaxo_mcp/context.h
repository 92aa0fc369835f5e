#pragma once
// The per-call context handed to MCP tools, and the lookups of the HTTP request and access
// token of the call being served on this thread.
//
// Tool functions receive their Context explicitly. The thread-bound lookups exist for code
// that has no Context in hand (token verifiers reading the request's other headers): an MCP
// request is served start to end on one worker thread, and the binding is scoped to it.
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "vaxo_mcp/auth.h"
#include "vaxo_web/request.h"

namespace vaxo_mcp {

class McpServer;

// No HTTP request is being served on this thread.
class LookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Context {
 public:
  struct RequestContext {
    vaxo_web::Request* request = nullptr;  // the HTTP request, or null (in-process calls)
    Json request_id;                       // the JSON-RPC id of the call
    // Set when a part of the host (the store, Redis) failed the call: its answer is the
    // JSON-RPC error of unavailable.h, which the endpoint sends with 503 and Retry-After.
    bool unavailable = false;
  };

  Context() = default;
  Context(vaxo_web::Request* request, AccessTokenPtr access_token, const McpServer* server = nullptr,
          Json request_id = nullptr);

  RequestContext request_context;

  // Values kept for this call only. get_state answers null for an unset key.
  Json get_state(const std::string& key) const;
  const Json* find_state(const std::string& key) const;
  void set_state(const std::string& key, Json value);

  // The verified access token of the call, or null.
  const AccessTokenPtr& access_token() const { return access_token_; }
  void set_access_token(AccessTokenPtr token) { access_token_ = std::move(token); }
  const McpServer* server() const { return server_; }

 private:
  AccessTokenPtr access_token_;
  const McpServer* server_ = nullptr;
  std::unordered_map<std::string, Json> state_;
};

// The HTTP request being served on this thread; throws LookupError when none is.
vaxo_web::Request& current_http_request();
// The same, or null.
vaxo_web::Request* current_http_request_or_null() noexcept;
// The access token of the call being served on this thread, or null.
AccessTokenPtr get_access_token();

// Binds a request (and later its token) to this thread for the scope's lifetime; restores the
// previous binding on exit, so in-process calls may nest.
class RequestScope {
 public:
  explicit RequestScope(vaxo_web::Request* request);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  void set_access_token(AccessTokenPtr token);

 private:
  vaxo_web::Request* previous_request_;
  AccessTokenPtr previous_token_;
};

}  // namespace vaxo_mcp
