/*
 * Reads absolute URLs into their parts and percent-encodes text. parse_url first splits the text
 * itself, to settle the scheme, find the authority and name precise reasons for a refusal; only
 * then does libcurl parse the whole URL and supply most of the parts. Facts that libcurl's answers
 * do not carry, such as an empty port or an absent path, come from that first split. Refusals
 * leave as UrlError, with the scheme once it is known. The Url methods put the stored parts
 * together again for an origin or a socket address.
 */
#include "vaxo_core/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "vaxo_core/text.h"

namespace vaxo_core {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool is_alnum(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The switch has no default label, so a compiler can warn about a reason without a text; the last
// return covers values outside the enumeration.
const char* reason_text(UrlError::Reason reason) {
  using R = UrlError::Reason;
  switch (reason) {
    case R::no_scheme: return "it has no scheme";
    case R::no_host: return "the host is empty";
    case R::unclosed_bracket: return "the host has no closing bracket";
    case R::after_bracket: return "the host goes on after its closing bracket";
    case R::bad_ipv6: return "the host in brackets must be an IPv6 address";
    case R::empty_zone: return "the IPv6 zone is empty";
    case R::unbracketed_ipv6: return "an IPv6 address must be in brackets, as in [::1]";
    case R::bad_host: return "the host must be a host name or an IP address";
    case R::bad_port: return "the port must be a number from 0 to 65535";
    case R::malformed: return "it holds a character that a URL cannot hold";
  }
  return "it is not a URL";
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

// One part of a read URL, "" when the URL has none.
std::string part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  // A part that is missing and one that cannot be read both give "", so callers that must tell
  // absent from empty look at the URL text instead.
  if (curl_url_get(u, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  // libcurl allocates the text for the caller, who must release it with curl_free.
  curl_free(text);
  return out;
}

// Codes not listed fall to `malformed`, so a new libcurl code still yields a valid reason.
UrlError::Reason reason_of(CURLUcode code) {
  using R = UrlError::Reason;
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER: return R::bad_port;
    case CURLUE_BAD_IPV6: return R::bad_ipv6;
    case CURLUE_NO_HOST: return R::no_host;
    case CURLUE_BAD_HOSTNAME: return R::bad_host;
    case CURLUE_BAD_SCHEME:
    case CURLUE_UNSUPPORTED_SCHEME: return R::no_scheme;
    default: return R::malformed;
  }
}

}  // namespace

UrlError::UrlError(Reason reason, std::string scheme)
    : std::invalid_argument(reason_text(reason)), reason_(reason), scheme_(std::move(scheme)) {}

std::string url_encode(std::string_view text, std::string_view safe) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  // The bytes are read as unsigned so that the shift below gives an index from 0 to 15: 0xE9
  // becomes "%E9". A signed byte could give a negative index.
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (c != '\0' && safe.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string Url::origin() const {
  std::string out = scheme + "://";
  // The brackets are added back because the colons of an IPv6 address would otherwise run into the
  // port.
  out += ipv6 ? "[" + host + "]" : host;
  const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (!default_port && port != 0) out += ":" + std::to_string(port);
  return out;
}

std::string Url::address() const {
  if (!ipv6 || zone.empty()) return host;
  // `host` holds the zone in its URL form, so it is cut at the "%" and the decoded zone is added:
  // "fe80::1%25eth0" becomes "fe80::1%eth0".
  return host.substr(0, host.find('%')) + "%" + zone;
}

Url parse_url(std::string_view url) {
  using R = UrlError::Reason;
  // The structure libcurl leaves to its caller, and the parts of the authority that say why
  // libcurl refused it.
  const auto separator = url.find("://");
  // The scheme must start with a letter and go on with letters, digits, "+", "-" or ".". The first
  // test rules out an empty scheme before url[0] is read.
  if (separator == std::string_view::npos || separator == 0 || !is_alnum(static_cast<unsigned char>(url[0])) ||
      (url[0] >= '0' && url[0] <= '9') ||
      !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator), [](char c) {
        return is_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    throw UrlError(R::no_scheme);
  const std::string scheme = ascii_lower(url.substr(0, separator));
  const std::string_view rest = url.substr(separator + 3);
  // The authority ends at the first "/", "?" or "#", so an "@" or ":" in the path or query is not
  // taken for user info or a port.
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const auto at = authority.find('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // Also makes sure there is a first character for front() below.
  if (host_port.empty() || host_port.starts_with("[]")) throw UrlError(R::no_host, scheme);
  bool empty_port = false;
  if (host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) throw UrlError(R::unclosed_bracket, scheme);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && after.front() != ':') throw UrlError(R::after_bracket, scheme);
    // The text up to the bracket ends in the zone mark with nothing after it, as in
    // "[fe80::1%25]".
    if (host_port.substr(0, close).ends_with("%25")) throw UrlError(R::empty_zone, scheme);
    empty_port = after == ":";
  } else {
    const std::string_view name = host_port.substr(0, host_port.find(':'));
    // Counted before the empty-name check: "::1" has an empty name too, and would otherwise be
    // reported as having no host.
    if (std::count(host_port.begin(), host_port.end(), ':') > 1) throw UrlError(R::unbracketed_ipv6, scheme);
    if (name.empty()) throw UrlError(R::no_host, scheme);
    if (name.find('%') != std::string_view::npos) throw UrlError(R::bad_host, scheme);
    // True for "host:", where the colon is the one character beyond the name.
    empty_port = host_port.size() == name.size() + 1;
  }

  const std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) throw std::bad_alloc();
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  // The flags accept schemes libcurl does not know, keep "/../" in paths as written and let spaces
  // through.
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                          CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
      code != CURLUE_OK)
    throw UrlError(reason_of(code), scheme);

  Url out;
  out.scheme = scheme;
  if (at != std::string_view::npos) {
    out.has_userinfo = true;
    out.userinfo = std::string(authority.substr(0, at));
    out.user = part(handle.get(), CURLUPART_USER);
    // Decided by the colon, so "user:@host" has an empty password while "user@host" has none.
    if (out.userinfo.find(':') != std::string::npos) out.password = part(handle.get(), CURLUPART_PASSWORD);
  }
  out.host = part(handle.get(), CURLUPART_HOST);
  if (out.host.starts_with('[')) {
    out.ipv6 = true;
    // Drops the first and last characters, the brackets: "[::1]" becomes "::1".
    out.host = out.host.substr(1, out.host.size() - 2);
    out.zone = part(handle.get(), CURLUPART_ZONEID);
    // The zone is encoded again so that the host can go back into a URL.
    if (!out.zone.empty()) out.host += "%25" + url_encode(out.zone);
  }
  if (out.host.empty()) throw UrlError(R::no_host, scheme);
  out.empty_port = empty_port;
  if (const std::string port = part(handle.get(), CURLUPART_PORT); !port.empty())
    out.given_port = static_cast<std::uint16_t>(std::stoul(port));
  out.port = out.given_port ? *out.given_port : out.scheme == "http" ? 80 : out.scheme == "https" ? 443 : 0;
  if (authority_end != std::string_view::npos && rest[authority_end] == '/') out.path = part(handle.get(), CURLUPART_PATH);
  out.query = part(handle.get(), CURLUPART_QUERY);
  out.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  return out;
}

}  // namespace vaxo_core
