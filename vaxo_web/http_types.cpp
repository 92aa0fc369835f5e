/*
 * Matches names and splits text for the header and parameter containers, and maps status codes to
 * reason phrases. Header lookups go through iequals, while QueryParams compares names exactly.
 * Both containers keep pairs in a vector and scan it from the front, so repeated names keep their
 * order and a single lookup returns the first. Lookups that return string views point into the
 * stored strings, so changing the container can invalidate them.
 */
#include "vaxo_core/text.h"
#include "vaxo_core/url.h"
#include "vaxo_web/http_types.h"

#include <algorithm>
#include <iterator>

namespace vaxo_web {

namespace {
// Folds only ASCII A to Z, whatever the locale: 'A' (65) becomes 'a' (97), and bytes above 127
// pass through unchanged.
inline char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  // The loop below indexes b by a's length, so unequal sizes must leave here.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// for_each_field uses the result as a bit position in an unsigned, so kListFields must not outgrow
// that type's bits.
int list_field(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kListFields); ++i)
    if (iequals(name, kListFields[i])) return static_cast<int>(i);
  return -1;
}

int one_value_field(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kOneValueFields); ++i)
    if (iequals(name, kOneValueFields[i])) return static_cast<int>(i);
  return -1;
}

std::vector<std::string_view> MultiMap::list(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_) {
    if (!iequals(k, name)) continue;
    std::string_view rest = v;
    for (bool more = true; more;) {
      // Without a comma, substr takes the whole rest and the loop ends after this pass. A value of
      // "a, ,b " gives "a" and "b"; the blank middle entry has no first character and is dropped.
      const auto comma = rest.find(',');
      more = comma != std::string_view::npos;
      std::string_view entry = rest.substr(0, comma);
      const auto first = entry.find_first_not_of(" \t");
      if (first != std::string_view::npos) out.push_back(entry.substr(first, entry.find_last_not_of(" \t") - first + 1));
      if (more) rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::optional<std::string_view> MultiMap::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string MultiMap::get_or(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  return std::string(v ? *v : fallback);
}

std::vector<std::string> MultiMap::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

// The new pair goes to the end, not to the old one's position. The removal comes first because it
// still needs name, which is then moved from.
void MultiMap::set(std::string name, std::string value) {
  remove(name);
  items_.emplace_back(std::move(name), std::move(value));
}

// The name must not be a view into this map's own items, since remove_if moves strings while still
// comparing against it. set passes its own copy.
void MultiMap::remove(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const Item& it) { return iequals(it.first, name); }),
               items_.end());
}

QueryParams QueryParams::parse(std::string_view text) {
  QueryParams out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // The npos test matters: npos + 1 wraps to 0, which would leave text unchanged and loop
    // forever.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Splitting happens before decoding, so an encoded %26 or %3D stays data. Only the first '='
    // splits: "a=b=c" gives "a" and "b=c".
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.items_.emplace_back(percent_decode(piece, true), std::string());
    } else {
      out.items_.emplace_back(percent_decode(piece.substr(0, eq), true),
                              percent_decode(piece.substr(eq + 1), true));
    }
  }
  return out;
}

std::optional<std::string_view> QueryParams::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string> QueryParams::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (k == name) out.push_back(v);
  return out;
}

std::string QueryParams::encode() const {
  std::string out;
  for (const auto& [k, v] : items_) {
    // Each pair writes at least '=', so out is empty only before the first pair, even when names
    // are empty.
    if (!out.empty()) out += '&';
    out += percent_encode(k);
    out += '=';
    out += percent_encode(v);
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  return vaxo_core::percent_decode(s, plus_as_space);
}

std::string percent_encode(std::string_view s) { return vaxo_core::url_encode(s); }

// The views refer to string literals, so they stay valid for the whole run.
std::string_view status_reason(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace vaxo_web
