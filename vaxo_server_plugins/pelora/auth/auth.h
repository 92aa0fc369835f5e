#pragma once
// The credential of one Pelora request: the account's tokens and tenant, and the stored
// integration they were read from (which a token refresh rewrites or deletes).
#include <optional>
#include <string>

#include "vaxo_core/integration.h"
#include "vaxo_core/json.h"
#include "vaxo_http/headers.h"

namespace vaxo_server_plugins::pelora::auth {

// Pelora authentication scheme.
class PeloraCredentials {
 public:
  PeloraCredentials(std::string access_token, std::string refresh_token, std::string tenant,
                    std::optional<vaxo_core::ThirdPartyIntegrationAuth> integration = std::nullopt)
      : access_token(std::move(access_token)),
        refresh_token(std::move(refresh_token)),
        tenant(std::move(tenant)),
        integration(std::move(integration)) {}

  // "Authorization": "Bearer <access token>", "Tenant": tenant, "Content-Type":
  // "application/json", in this order; a new list on every call.
  vaxo_http::Headers get_headers() const;
  // {"access_token", "refresh_token", "tenant"}.
  vaxo_core::Json get_auth_data() const;

  const std::string access_token;
  const std::string refresh_token;
  const std::string tenant;
  const std::optional<vaxo_core::ThirdPartyIntegrationAuth> integration;
};

}  // namespace vaxo_server_plugins::pelora::auth
