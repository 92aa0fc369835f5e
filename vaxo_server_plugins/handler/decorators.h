#pragma once
// Route markers: flags set on the route handler itself, read by the HTTP binding and the MCP
// layer. Each takes a handler and gives the same handler back; either order of marking and
// registering has the same effect, since the table holds the handler object.
//   router->get("/auth-schema")(public_(route(...)));
#include "vaxo_model/route.h"

namespace vaxo_server_plugins::handler {

// Sets `__public__`: the route requires no authentication.
using vaxo_model::public_;
// Sets `__exclude_from_mcp__`: the route is offered as no MCP tool.
using vaxo_model::exclude_from_mcp;
// Marks a route whose answer is the same for every call (it reads neither its arguments nor
// any state that changes): its HTTP answer is built once, then served as kept.
using vaxo_model::constant_answer;
// Marks a route that does light work of the host's own (a quick store look-up): it runs outside
// its plug-in's worker group, so it never waits behind the plug-in's slow calls.
using vaxo_model::host_work;

inline bool is_public(const vaxo_model::RouteHandler& handler) noexcept { return handler.is_public.load(); }
inline bool is_excluded_from_mcp(const vaxo_model::RouteHandler& handler) noexcept {
  return handler.exclude_from_mcp.load();
}

}  // namespace vaxo_server_plugins::handler
