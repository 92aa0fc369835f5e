#pragma once
// Platform headers of MCP calls: the small header-map utilities every MCP path uses, and the
// manager that gives each tool call its "X-Api-Key" / "Authorization" pair (split from a
// colon-joined key, or minted for a Google-signed-in caller) and remembers it for the call.
//
// A header map is a JSON object of header name -> text, in insertion order, names as the
// caller wrote them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vaxo_mcp/mcp.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_web/request.h"

namespace vaxo_server_plugins::handler::mcp {

namespace auth {
class VaxoTokenMapper;
}

using Json = nlohmann::ordered_json;

// Where one call's processed header map is kept: the context state, the request state and the
// access token's claims.
inline constexpr const char* VAXO_HEADERS_STATE_KEY = "vaxo_headers";

// The access token of the MCP call being served on this thread, or null; never throws.
vaxo_mcp::AccessTokenPtr safe_get_access_token() noexcept;

// True when some "x-api-key" (any letter case) holds a non-empty text.
bool has_api_key(const Json& headers);

// A copy of `headers` in which the first "x-api-key" value holding ":" is split into the key
// (kept under that header name) and a token, added as "Authorization: Bearer <token>" at the
// end unless an authorization header (any case) exists already.
Json process_colon_separated_api_key(const Json& headers);

// Names lower-cased, "-" -> "_", trimmed; a later duplicate's value wins, first position kept.
Json to_snake_case_header_dict(const Json& headers);

// The request's headers as a map (a repeated name keeps its last value, a list field all its
// lines joined: vaxo_web::for_each_field); {} for null.
Json headers_of_request(const vaxo_web::Request* request);

// What process_colon_separated_api_key(headers_of_request(request)) holds, read straight from the
// request's headers as pairs: one entry per distinct name (first position, last value; a list
// field's lines joined), the
// first "x-api-key" holding ":" split into the key and a bearer token (added last unless an
// authorization header exists). Nothing when no "x-api-key" holds a non-empty text (the headers
// must be minted then).
std::optional<HttpHeaders::Pairs> pairs_with_api_key(const vaxo_web::Headers& headers);

// A processed header map as name/value pairs, in its order (a value that is no text as its JSON
// text), for HttpHeaders and ExposedDefaultHeaders::from_headers, which take only names
// without "_".
HttpHeaders::Pairs header_pairs(const Json& headers);

// The platform headers of one request in the forms the route tools use: as name/value pairs,
// for the API-key check, and as the typed record handed to handlers (built by the HTTP route's
// rules). Made once per request and kept in its state under PLATFORM_HEADERS_STATE_KEY.
struct PlatformHeaders {
  HttpHeaders::Pairs pairs;
  HttpHeaders http;
  std::shared_ptr<const ExposedDefaultHeaders> exposed;

  explicit PlatformHeaders(HttpHeaders::Pairs pairs);
};
inline constexpr const char* PLATFORM_HEADERS_STATE_KEY = "vaxo_platform_headers";

class VaxoHeaderManager {
 public:
  explicit VaxoHeaderManager(std::shared_ptr<auth::VaxoTokenMapper> token_mapper = nullptr);

  // The platform headers of a call. With `enable_cache`, a map stored earlier with the same
  // access token, context or request is returned (a copy) and the new one is stored in all
  // three. Never throws for a failed mint (logged; the headers stay without credentials).
  Json ensure_headers(const Json& base_headers, const vaxo_mcp::AccessTokenPtr& access_token = nullptr,
                      vaxo_mcp::Context* ctx = nullptr, vaxo_web::Request* request = nullptr,
                      bool enable_cache = true) const;

  // The platform headers of the call as ensure_headers gives them, made once per request: a
  // request whose "X-Api-Key" is given is read without building a header map; one that needs
  // minted or earlier kept headers goes through ensure_headers.
  std::shared_ptr<const PlatformHeaders> platform_headers(vaxo_web::Request* request,
                                                          const vaxo_mcp::AccessTokenPtr& access_token,
                                                          vaxo_mcp::Context* ctx) const;

  // The mapper's headers for the token, or null after a failure (logged).
  Json _mint_headers(const vaxo_mcp::AccessTokenPtr& access_token) const;
  Json _get_cached_headers(const vaxo_mcp::AccessTokenPtr& access_token, const vaxo_mcp::Context* ctx,
                           const vaxo_web::Request* request) const;
  void _cache_headers(const Json& headers, const vaxo_mcp::AccessTokenPtr& access_token, vaxo_mcp::Context* ctx,
                      vaxo_web::Request* request) const;

 private:
  std::shared_ptr<auth::VaxoTokenMapper> _token_mapper;
};

}  // namespace vaxo_server_plugins::handler::mcp
