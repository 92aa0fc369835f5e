#include "vaxo_mcp/redirect_uri.h"

#include <algorithm>
#include <cctype>

#include "vaxo_mcp/display_text.h"
#include "vaxo_mcp/server.h"
#include "vaxo_web/http_types.h"

namespace vaxo_mcp {

namespace {

std::string scheme_of(std::string_view uri) {
  auto c = uri.find(':');
  if (c == std::string_view::npos || c == 0) return {};
  for (std::size_t i = 0; i < c; ++i) {
    char ch = uri[i];
    bool ok = std::isalpha(static_cast<unsigned char>(ch)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.'));
    if (!ok) return {};
  }
  return vaxo_web::to_lower(uri.substr(0, c));
}

// The authority of "scheme://authority[/?#...]" (`rest` is what follows "scheme:"), and what
// follows it; nothing when `rest` does not start with "//".
std::optional<std::pair<std::string_view, std::string_view>> authority_and_rest(std::string_view rest) {
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto end = std::min(rest.find_first_of("/?#"), rest.size());
  return std::pair(rest.substr(0, end), rest.substr(end));
}

// An http(s) URI's parts: host (lower-cased, IPv6 in brackets), port text and what follows the
// authority. Nothing when it is not "http(s)://host[:port]...", or its authority is not one
// (read_authority), or it holds a backslash (which browsers read as "/", so the host they reach
// would be another).
struct WebUri {
  std::string scheme, host, port, rest;
};

std::optional<WebUri> split_web_uri(std::string_view uri) {
  WebUri u;
  u.scheme = scheme_of(uri);
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  if (uri.find('\\') != std::string_view::npos) return std::nullopt;
  const auto parts = authority_and_rest(uri.substr(u.scheme.size() + 1));
  if (!parts) return std::nullopt;
  const auto authority = read_authority(parts->first);
  if (!authority || authority->host.empty() || authority->host == "[]") return std::nullopt;
  u.host = vaxo_web::to_lower(authority->host);
  u.port = std::string(authority->port);
  u.rest = std::string(parts->second);
  return u;
}

// A private-use scheme (RFC 8252 7.1): a domain name of the app's maker, its labels reversed
// ("com.example.app"): two labels or more, each of letters, digits and inner hyphens, so
// that "https.:", "javascript.:" and the like are none.
bool reverse_domain_scheme(std::string_view scheme) {
  std::size_t labels = 0;
  for (std::size_t start = 0; start <= scheme.size(); ++labels) {
    const std::size_t dot = std::min(scheme.find('.', start), scheme.size());
    const std::string_view label = scheme.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; })) {
      return false;
    }
    start = dot + 1;
  }
  return labels >= 2;
}

}  // namespace

std::optional<UriAuthority> read_authority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  UriAuthority a{authority, {}};
  std::string_view after;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = authority.substr(0, close + 1);
    after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    a.host = authority.substr(0, colon);
    after = authority.substr(colon);
  }
  if (!after.empty()) a.port = after.substr(1);
  // A port names one of 1-65535 (none given: the scheme's own).
  if (a.port.size() > 5 || !std::all_of(a.port.begin(), a.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (!a.port.empty()) {
    const unsigned long port = std::stoul(std::string(a.port));
    if (port == 0 || port > 65535) return std::nullopt;
  }
  return a;
}

bool valid_redirect_uri(std::string_view uri) {
  if (uri.find_first_of("#\\") != std::string_view::npos) return false;
  for (char c : uri) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  if (has_display_controls(uri)) return false;
  const std::string scheme = scheme_of(uri);
  if (scheme == "http" || scheme == "https") {
    auto web = split_web_uri(uri);
    return web && (scheme == "https" || is_loopback_host(web->host));
  }
  if (!reverse_domain_scheme(scheme) || uri.size() <= scheme.size() + 1) return false;
  // With an authority, the same rules as a web URI's (no user, a port of 1-65535); its host
  // may be empty ("com.example.app:///cb").
  const auto parts = authority_and_rest(uri.substr(scheme.size() + 1));
  return !parts || read_authority(parts->first).has_value();
}

bool redirect_uri_registered(const std::vector<std::string>& registered, const std::string& asked) {
  if (std::find(registered.begin(), registered.end(), asked) != registered.end()) return true;
  const auto a = split_web_uri(asked);
  if (!a || a->scheme != "http" || !is_loopback_host(a->host)) return false;
  return std::any_of(registered.begin(), registered.end(), [&](const std::string& r) {
    const auto u = split_web_uri(r);
    return u && u->scheme == "http" && u->host == a->host && u->rest == a->rest;
  });
}

}  // namespace vaxo_mcp
