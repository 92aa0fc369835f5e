/*
 * Keeps the HTTP request and access token of the call being served in two thread-local variables.
 * A RequestScope saves both, binds its own request with no token, and puts the old pair back when
 * it ends.
 */
#include "vaxo_mcp/context.h"

namespace vaxo_mcp {

namespace {
thread_local vaxo_web::Request* t_request = nullptr;
thread_local AccessTokenPtr t_token;
}  // namespace

Context::Context(vaxo_web::Request* request, AccessTokenPtr access_token, const McpServer* server, Json request_id)
    : request_context{request, std::move(request_id)}, access_token_(std::move(access_token)), server_(server) {}

Json Context::get_state(const std::string& key) const {
  auto it = state_.find(key);
  return it == state_.end() ? Json() : it->second;
}

// The pointer stays good while other keys are set, since unordered_map does not move its elements;
// setting the same key changes the value it leads to.
const Json* Context::find_state(const std::string& key) const {
  auto it = state_.find(key);
  return it == state_.end() ? nullptr : &it->second;
}

void Context::set_state(const std::string& key, Json value) { state_[key] = std::move(value); }

vaxo_web::Request& current_http_request() {
  if (!t_request) throw LookupError("No HTTP request is being served");
  return *t_request;
}

vaxo_web::Request* current_http_request_or_null() noexcept { return t_request; }

AccessTokenPtr get_access_token() { return t_token; }

RequestScope::RequestScope(vaxo_web::Request* request) : previous_request_(t_request), previous_token_(std::move(t_token)) {
  t_request = request;
  t_token = nullptr;
}

// Scopes on one thread must end in the reverse order of their start.
RequestScope::~RequestScope() {
  t_request = previous_request_;
  t_token = std::move(previous_token_);
}

void RequestScope::set_access_token(AccessTokenPtr token) { t_token = std::move(token); }

}  // namespace vaxo_mcp
