#pragma once
// The transport of every Pelora operation, and the token refresh.
//
// A call (_make_request) goes to PELORA_BASE_URL + "/" + PELORA_API_VERSION + endpoint with the
// credential's headers, or, for an OAuth endpoint (a path holding "oauth"), to
// PELORA_BASE_URL + endpoint with the caller's headers only. An answer with a status from 400 to
// 599 is an error; its JSON "message" decides what follows: a message speaking of a token
// ("token" or "bearer", any case) on an API operation refreshes the integration's tokens once
// and repeats the call once with the new access token. So one call sends at most three
// requests, each bounded by 10 seconds.
//
// The refresh sends the stored refresh token to the token endpoint (Basic client credentials,
// "Tenant" header) and writes the answer back to the store as the new credential text: the
// answer's members in order, the stored refresh token kept when the answer has none, then
// "tenant"; the scopes are the answer's "scope" split at every ",". An answer without an
// access token changes nothing. "jwt expired" from the token endpoint deletes the integration.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vaxo_core/config_service.h"
#include "vaxo_core/integration.h"
#include "vaxo_core/json.h"
#include "vaxo_http/headers.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/pelora/auth/auth.h"

namespace vaxo_server_plugins::pelora::services {

// Extra options of one call: headers laid over the starting ones, and HTTP Basic credentials.
struct RequestOptions {
  vaxo_http::Headers headers;
  std::optional<std::pair<std::string, std::string>> auth;
};

// Base class for Pelora API services.
class PeloraServiceBase {
 public:
  static constexpr int DEFAULT_TIMEOUT = 10;
  static constexpr std::string_view EXPIRED_REFRESH_INDICATOR_MESSAGE = "jwt expired";

  PeloraServiceBase(auth::PeloraCredentials credentials, std::shared_ptr<vaxo_core::ConfigService> config,
                    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service)
      : credentials(std::move(credentials)),
        config(std::move(config)),
        third_party_integration_service(std::move(third_party_integration_service)) {}
  virtual ~PeloraServiceBase() = default;

  // PELORA_BASE_URL (ServiceUnavailableError naming it when unset) and PELORA_API_VERSION
  // ("v1" when unset), read at each call.
  std::string base_url() const;
  std::string api_version() const;

  // Whether "oauth" occurs in the path (exact case).
  static bool is_oauth_endpoint(std::string_view endpoint);
  // Whether the lower-cased message holds "token" or "bearer".
  static bool is_token_related_error(std::string_view error_message);

  // Renews the tokens of credentials.integration and stores them. Answers the new credential
  // map when the answer holds a non-empty access token; nothing otherwise (the store is then
  // left as it was). Throws vaxo_core::ExpiredTokenError("Refresh token has expired: <message>")
  // after deleting the integration when the token endpoint says "jwt expired";
  // vaxo_http::HttpError("Failed to refresh integration token: <reason>") for any other failure.
  std::optional<vaxo_core::Json> refresh_token() const;

  bool _is_expired_refresh_token_message(std::string_view error_message) const;

  // One call; `data` goes as a form body. Answers the answer's JSON. Throws
  // vaxo_http::HttpStatusError for an error answer that is not refreshed (or for the repeated
  // call's error answer), vaxo_http::HttpError("Failed to automatically refresh integration
  // token. Errors: <message>") when the refresh yields no access token, what refresh_token()
  // throws, and vaxo_http's transport and JSON errors.
  vaxo_core::Json _make_request(const std::string& method, const std::string& endpoint,
                                const std::optional<vaxo_http::Params>& data = std::nullopt,
                                const RequestOptions& options = {}) const;

  const auth::PeloraCredentials credentials;
  const std::shared_ptr<vaxo_core::ConfigService> config;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
};

// The "scope" text split at every ","; nothing trimmed, empty pieces kept ([""] for an absent
// or null scope). Throws std::invalid_argument for a scope that is not text.
std::vector<std::string> split_scopes(const vaxo_core::Json& token_answer);

}  // namespace vaxo_server_plugins::pelora::services
