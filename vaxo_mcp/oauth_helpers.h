#pragma once
// What the OAuth proxy's route files share (internal to vaxo_mcp): how an OAuth error is
// answered (RFC 6749 5.2 as JSON, 4.1.2.1 as a redirect to the client), the answers of a
// failure of our own parts in each of the two forms, and small readings of request fields and
// stored records.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_mcp/oauth_proxy.h"

namespace spdlog {
class logger;
}

namespace vaxo_mcp::oauth {

// The logger of the OAuth proxy's routes ("vaxo_mcp.oauth").
const std::shared_ptr<spdlog::logger>& logger();

// {"error": error, "error_description": description} with `status`, not to be stored by any cache.
vaxo_web::Response oauth_error(const std::string& error, const std::string& description, int status = 400);
vaxo_web::Response oauth_error(const OAuthError& e);
// 503 {"error": "temporarily_unavailable", ...} with Retry-After: a failure of ours, for an
// endpoint that answers in JSON (/register, /token).
vaxo_web::Response oauth_unavailable();

// `url` with `params` added to its query (a fragment dropped).
std::string with_query(const std::string& url, const vaxo_web::QueryParams& params);
// A 302 to the client's redirect URI with an error (RFC 6749 4.1.2.1) and its state.
vaxo_web::Response redirect_error(const std::string& redirect_uri, const std::string& error,
                                  const std::string& description, const std::string& state);
// redirect_error "temporarily_unavailable" (a failure of ours, RFC 6749 4.1.2.1).
vaxo_web::Response redirect_unavailable(const std::string& redirect_uri, const std::string& state);

bool contains(const std::vector<std::string>& v, const std::string& s);
// A PKCE verifier or challenge's characters and length (RFC 7636 4.1).
bool pkce_text(std::string_view s);
// BASE64URL(SHA256(verifier)).
std::string s256(std::string_view verifier);

// A text member of an object (empty when absent or not a text).
std::string str(const Json& j, const char* key);
// The texts of an array member (the members that are texts; none when absent).
std::vector<std::string> str_list(const Json& j, const char* key);
// A stored record, or nothing when there is none or it is not JSON.
std::optional<Json> parse_json(const std::optional<std::string>& text);

// The record kept of an upstream token answer (which holds a text access_token): its access
// token, its refresh token (else `previous`'s, which the upstream kept), when it expires, its
// scope and ID token.
Json upstream_record(const Json& answer, const Json* previous);

// Fields of a GET query or a POST form (none when the form cannot be read).
vaxo_web::QueryParams request_params(const vaxo_web::Request& request);
// A field's value (empty when absent).
std::string param(const vaxo_web::QueryParams& p, std::string_view name);

}  // namespace vaxo_mcp::oauth
