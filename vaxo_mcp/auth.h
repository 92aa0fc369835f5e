#pragma once
// Bearer-token authentication of MCP endpoints: the access-token record, the provider base
// that a server is given as its `auth`, and the token-verifier base.
//
// A server with a provider answers every MCP request without a valid "Authorization: Bearer"
// header 401 with WWW-Authenticate: Bearer error="invalid_token", resource_metadata="..." (RFC
// 6750, RFC 9728); a token lacking one of the provider's required scopes gets 403
// error="insufficient_scope"; a token that cannot be checked now (the provider's cache or
// store or its identity provider out of reach) gets 503 with Retry-After, never 401. The
// accepted token reaches the tool through its Context.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_web/app.h"

namespace vaxo_mcp {

using Json = nlohmann::ordered_json;

// A verified access token. `claims` is a mutable map that layers above may add to during a
// call (the record is shared by the call, so changes are seen by the tool).
struct AccessToken {
  std::string token;
  std::string client_id;
  std::vector<std::string> scopes;
  std::optional<std::int64_t> expires_at;  // Unix seconds
  std::optional<std::string> resource;     // RFC 8707 resource the token was issued for
  Json claims = Json::object();

  bool expired(std::int64_t now_unix) const { return expires_at && *expires_at <= now_unix; }
  bool has_scope(const std::string& scope) const;
};

using AccessTokenPtr = std::shared_ptr<AccessToken>;

// Seconds since the Unix epoch.
std::int64_t unix_now();
// "a b  c" -> {"a", "b", "c"}
std::vector<std::string> split_scopes(const std::string& text);
std::string join_scopes(const std::vector<std::string>& scopes);

// What a server is given as `auth`. A null provider is the "not set" marker: no
// authentication at all.
class AuthProvider {
 public:
  explicit AuthProvider(std::vector<std::string> required_scopes = {}, std::string base_url = {});
  virtual ~AuthProvider() = default;
  AuthProvider(const AuthProvider&) = delete;
  AuthProvider& operator=(const AuthProvider&) = delete;

  // Scopes every accepted token must carry.
  std::vector<std::string> required_scopes;
  // Public base URL of the server ("https://api.example.com"), used for the
  // resource_metadata link and the OAuth documents. Empty: taken from each request.
  std::string base_url;

  // The access token for `token`, or null when it is not accepted. May throw: a
  // vaxo_core::ServiceUnavailableError when the token cannot be checked now (a part it needs
  // cannot be reached), which the framework answers 503 with Retry-After (unavailable.h);
  // anything else refuses the request (401), a std::invalid_argument with its message shown
  // to the caller.
  virtual AccessTokenPtr verify_token(const std::string& token) = 0;

  // Middleware applied to every HTTP application of the servers using this provider, the
  // first entry outermost (it runs before the bearer check).
  virtual std::vector<vaxo_web::Middleware> get_middleware() { return {}; }

  // Adds the provider's own routes (OAuth endpoints and documents) to a server's application.
  virtual void add_routes(vaxo_web::App& /*app*/) {}

  // Authorization servers named in the protected-resource metadata.
  virtual std::vector<std::string> authorization_servers(const vaxo_web::Request& /*request*/) const { return {}; }
  // Scopes advertised in the protected-resource metadata.
  virtual std::vector<std::string> scopes_supported() const { return required_scopes; }
};

// Base of verifiers that only check bearer tokens (no OAuth endpoints of their own).
class TokenVerifier : public AuthProvider {
 public:
  explicit TokenVerifier(std::vector<std::string> required_scopes = {}, std::string base_url = {},
                         std::vector<std::string> authorization_servers = {});

  std::vector<std::string> authorization_servers(const vaxo_web::Request& request) const override;

 private:
  std::vector<std::string> authorization_servers_;
};

}  // namespace vaxo_mcp
