#pragma once
// Routes for Cursor Analytics endpoints, in registration order:
//   POST /get_daily_usage   get_daily_usage   (MCP tool "cursor_analytics_get_daily_usage")
//   POST /get_team_spend    get_team_spend    (MCP tool "cursor_analytics_get_team_spend")
// Each request gets its credential and the API base from the router, makes one Cursor call and
// answers Cursor's JSON unchanged. A failed Cursor call (a refusal, no answer in time, an answer
// too large, too deep or not JSON) answers as common/remote/outside_error.h says, by the one
// rule of vaxo_http/errors.h: Cursor's status named, its 404 (say) passed on, its 401/403 as 403,
// its 5xx as 502, 504 past the time-out.
#include <functional>
#include <memory>
#include <string>

#include "vaxo_server_plugins/cursor_analytics/auth/basic_auth.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::cursor_analytics::routes {

using GetAuthScheme = std::function<auth::BasicAuthAuthentication(const handler::ExposedDefaultHeaders&)>;
using GetApiUrl = std::function<std::string(const handler::ExposedDefaultHeaders&)>;

class CursorAnalyticsRoutes {
 public:
  // Registers both routes on `router`.
  CursorAnalyticsRoutes(std::shared_ptr<handler::Router> router, GetAuthScheme get_auth_scheme, GetApiUrl get_api_url);

  const std::shared_ptr<handler::Router> router;
  const GetAuthScheme get_auth_scheme;
  const GetApiUrl get_api_url;

 private:
  void _init_routes();
};

}  // namespace vaxo_server_plugins::cursor_analytics::routes
