#pragma once
// Lets a caller send its platform credentials as one header: "X-Api-Key: <api key>:<user
// token>" becomes "X-Api-Key: <api key>" plus "authorization: Bearer <user token>" before the
// bearer check runs. A request that already has an authorization header, or whose key holds
// no ":", passes unchanged.
#include <optional>
#include <string>

#include "vaxo_web/app.h"

namespace vaxo_server_plugins::handler::mcp::auth {

class ApiKeyToAuthorizationMiddleware {
 public:
  // Handles one request: the rewritten headers are seen by everything behind this stage and
  // the request's own headers are restored afterwards.
  vaxo_web::Response operator()(vaxo_web::Request& request, const vaxo_web::Next& next) const;

  // The value of the last "x-api-key" header (any case), invalid UTF-8 dropped; or nothing.
  static std::optional<std::string> _get_api_key_value(const vaxo_web::Headers& headers);
  static bool _has_authorization_header(const vaxo_web::Headers& headers);
  // A new header list: every "x-api-key" holds the key part; "authorization: Bearer <token
  // part>" appended.
  static vaxo_web::Headers _inject_authorization_header(const vaxo_web::Headers& headers,
                                                        const std::string& api_key_value);

  // As a middleware entry of the HTTP framework.
  static vaxo_web::Middleware middleware();
};

}  // namespace vaxo_server_plugins::handler::mcp::auth
