#pragma once
// URL helpers for building calls to outside services: form encoding, joining a base URL with
// a path and query, and parsing query strings. The URL reader and the percent-encoder of
// unreserved characters are vaxo_core's (url.h), the percent decoder vaxo_core::percent_decode.
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vaxo_core/text.h"
#include "vaxo_core/url.h"

namespace vaxo_http {

// Ordered name/value pairs; names may repeat (a=1&a=2).
using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes one URL component: every byte except the unreserved characters
// A-Z a-z 0-9 - . _ ~ and those listed in `safe` becomes %XX (upper-case hex).
using vaxo_core::url_encode;

// One path segment of an outside service's URL built from an id: refuses "", "." and ".."
// (which an HTTP library or proxy would collapse into another path) with
// vaxo_core::ValueError, and percent-encodes everything else, "/" included.
std::string path_segment(std::string_view value);

// Decodes %XX escapes (and "+" as a space when `plus_as_space`). A malformed escape is kept
// as it stands.
inline std::string url_decode(std::string_view text, bool plus_as_space = false) {
  return vaxo_core::percent_decode(text, plus_as_space);
}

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

// An absolute URL read as libcurl reads it (vaxo_core::parse_url, which throws
// vaxo_core::UrlError, a std::invalid_argument).
using vaxo_core::parse_url;
using vaxo_core::Url;

}  // namespace vaxo_http
