#include "vaxo_server_plugins/handler/mcp/auth/api_key_auth_middleware.h"

#include <utility>

namespace vaxo_server_plugins::handler::mcp::auth {

namespace {

// Drops every byte that is not part of a well-formed UTF-8 sequence.
std::string valid_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    unsigned int min = 0;
    if (c < 0x80) len = 1;
    else if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
    if (len == 0 || i + len > n) {
      ++i;
      continue;
    }
    unsigned int cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      ++i;
      continue;
    }
    out.append(in, i, len);
    i += len;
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
