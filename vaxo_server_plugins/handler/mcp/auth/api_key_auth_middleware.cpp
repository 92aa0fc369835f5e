/*
 * Splits a colon-joined API key into a key header and a bearer header for as long as the later
 * stages handle a request. The call operator reads the key, checks that a rewrite applies, swaps
 * in the list built by the injection helper and then calls the next stage. A scope guard puts the
 * old list back, also when that stage throws. The class keeps no state between requests.
 */
#include "vaxo_server_plugins/handler/mcp/auth/api_key_auth_middleware.h"

#include <utility>

#include "vaxo_core/text.h"

namespace vaxo_server_plugins::handler::mcp::auth {

namespace {

// Drops every byte that is not part of a well-formed UTF-8 sequence.
std::string valid_utf8(const std::string& in) {
  if (vaxo_core::is_valid_utf8(in)) return in;
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t n = vaxo_core::utf8_sequence_length(in, i);
    // Length 0 means that no valid sequence starts here, so only this byte is skipped and the scan
    // resumes at the next one: "a", 0xFF, "b" becomes "ab".
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(in, i, n);
    i += n;
  }
  return out;
}

}  // namespace

std::optional<std::string> ApiKeyToAuthorizationMiddleware::_get_api_key_value(const vaxo_web::Headers& headers) {
  // The last value given under the name decides, as a map of the headers would hold it.
  const std::string* found = nullptr;
  for (const auto& [name, value] : headers)
    if (vaxo_web::iequals(name, "x-api-key")) found = &value;
  if (found == nullptr) return std::nullopt;
  return valid_utf8(*found);
}

bool ApiKeyToAuthorizationMiddleware::_has_authorization_header(const vaxo_web::Headers& headers) {
  for (const auto& [name, value] : headers) {
    (void)value;
    if (vaxo_web::iequals(name, "authorization")) return true;
  }
  return false;
}

vaxo_web::Headers ApiKeyToAuthorizationMiddleware::_inject_authorization_header(const vaxo_web::Headers& headers,
                                                                                const std::string& api_key_value) {
  // Only the first colon splits: "k:t:u" gives key "k" and token "t:u". Without a colon, substr(0,
  // npos) keeps the whole text as the key.
  const auto colon = api_key_value.find(':');
  const std::string key = api_key_value.substr(0, colon);
  const std::string token = colon == std::string::npos ? std::string() : api_key_value.substr(colon + 1);
  vaxo_web::Headers out;
  out.reserve(headers.size() + 1);
  for (const auto& [name, value] : headers) out.add(name, vaxo_web::iequals(name, "x-api-key") ? key : value);
  out.add("authorization", "Bearer " + token);
  return out;
}

vaxo_web::Response ApiKeyToAuthorizationMiddleware::operator()(vaxo_web::Request& request,
                                                               const vaxo_web::Next& next) const {
  auto value = _get_api_key_value(request.headers);
  if (!value || value->empty() || value->find(':') == std::string::npos || _has_authorization_header(request.headers))
    return next(request);
  // The new list is built as an argument, before the exchange replaces the headers it reads from.
  vaxo_web::Headers original = std::exchange(request.headers, _inject_authorization_header(request.headers, *value));
  struct Restore {
    vaxo_web::Request& r;
    vaxo_web::Headers& h;
    ~Restore() { r.headers = std::move(h); }
  } restore{request, original};
  return next(request);
}

vaxo_web::Middleware ApiKeyToAuthorizationMiddleware::middleware() {
  return [m = ApiKeyToAuthorizationMiddleware{}](vaxo_web::Request& request, const vaxo_web::Next& next) {
    return m(request, next);
  };
}

}  // namespace vaxo_server_plugins::handler::mcp::auth
