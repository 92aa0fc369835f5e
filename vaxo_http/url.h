#pragma once
// URL helpers for building calls to outside services: percent-encoding, form encoding,
// joining a base URL with a path and query, and parsing URLs and query strings.
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vaxo_http {

// Ordered name/value pairs; names may repeat (a=1&a=2).
using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes one URL component: every byte except the unreserved characters
// A-Z a-z 0-9 - . _ ~ and those listed in `safe` becomes %XX (upper-case hex).
std::string url_encode(std::string_view text, std::string_view safe = {});

// One path segment of an outside service's URL built from an id: refuses "", "." and ".."
// (which an HTTP library or proxy would collapse into another path) with
// vaxo_core::ValueError, and percent-encodes everything else, "/" included.
std::string path_segment(std::string_view value);

// Decodes %XX escapes (and "+" as a space when `plus_as_space`). A malformed escape is kept
// as it stands.
std::string url_decode(std::string_view text, bool plus_as_space = false);

// application/x-www-form-urlencoded, as HTML forms encode: space as "+", A-Z a-z 0-9 * - . _
// kept, every other byte %XX. Pairs joined by "&" in their order.
std::string form_encode_component(std::string_view text);
std::string form_encode(const Params& params);
template <class Range>
  requires(!std::is_same_v<std::remove_cvref_t<Range>, Params>)
std::string form_encode(const Range& params) {
  return form_encode(Params(std::begin(params), std::end(params)));
}

// The query form of OAuth2 authorization and token requests: as form_encode, a space as "+",
// but keeping exactly the unreserved characters A-Z a-z 0-9 - . _ ~ ("*" becomes %2A, "~"
// stays). Pairs joined by "&" in their order.
std::string query_form_encode_component(std::string_view text);
std::string query_form_encode(const Params& params);

// Joins `base` and `path` with exactly one "/" between them (an empty path leaves `base`
// as it is) and appends the form-encoded query with "?" or, when the URL already has a
// query, "&". An empty query adds nothing.
std::string build_url(std::string_view base, std::string_view path = {}, const Params& query = {});

// Splits a query string (with or without a leading "?") into decoded pairs; "+" is a
// space; a field without "=" has an empty value; empty fields are skipped.
Params parse_query(std::string_view query);

struct Url {
  std::string scheme;    // lower case, e.g. "https"
  std::string userinfo;  // "user:password" before "@", usually empty
  std::string host;      // without brackets for an IPv6 literal
  std::uint16_t port = 0;  // the explicit port, else 80 for http, 443 for https, else 0
  std::string path;      // as written (still percent-encoded); "" when absent
  std::string query;     // without "?"
  std::string fragment;  // without "#"

  // scheme://host[:port] with the port left out when it is the scheme's default.
  std::string origin() const;
};

// Parses an absolute URL (scheme "://" authority path? query? fragment?). Throws
// std::invalid_argument for a URL without scheme or host or with a bad port.
Url parse_url(std::string_view url);

}  // namespace vaxo_http
