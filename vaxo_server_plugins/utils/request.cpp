#include "vaxo_server_plugins/utils/request.h"

#include <arpa/inet.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <utility>

#include "vaxo_core/text.h"
#include "vaxo_http/url.h"
#include "vaxo_model/types.h"
#include "vaxo_core/hex.h"

namespace vaxo_server_plugins::utils {
namespace {

struct SplitUrl {
  std::string scheme, netloc, path, query, fragment;
};

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The text between the first "[" and the next "]" must be an IPv6 address (with a zone after
// "%" or not) or an IPvFuture literal ("v" hex digits "." and more).
bool valid_bracketed_host(std::string_view host) {
  if (!host.empty() && host[0] == 'v') {
    std::size_t i = 1;
    while (i < host.size() && vaxo_core::hex_digit(host[i]) >= 0) ++i;
    return i > 1 && i + 1 < host.size() && host[i] == '.';
  }
  std::string address(host);
  if (const auto zone = address.find('%'); zone != std::string::npos) {
    if (zone + 1 == address.size() || address.find('%', zone + 1) != std::string::npos) return false;
    address.erase(zone);
  }
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// The network location's own refusals: brackets that do not pair or hold no IPv6 host, and
// non-ASCII characters that compatibility normalisation (what IDNA applies to host names) turns
// into a character that ends or splits a network location ("a\u2100b" reads as "aa/cb").
void check_network_location(std::string_view netloc) {
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
  if (open) {
    const std::string_view after = netloc.substr(netloc.find('[') + 1);
    if (!valid_bracketed_host(after.substr(0, after.find(']')))) throw std::invalid_argument("Invalid IPv6 URL");
  }
  bool ascii = true;
  for (char c : netloc) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return;
  std::string plain;
  for (char c : netloc)
    if (c != '@' && c != ':' && c != '#' && c != '?') plain.push_back(c);
  const std::string normalised = vaxo_core::unicode_nfkc(plain);
  if (normalised == plain) return;
  if (normalised.find_first_of("/?#@:") != std::string::npos)
    throw std::invalid_argument("The network location holds characters that read as \"/\", \"?\", \"#\", \"@\" or "
                                "\":\" under Unicode compatibility normalisation");
}

// Not vaxo_core::parse_url: this split takes relative references and any scheme, keeps every part
// as written and cleans the text first, so that a callback URL comes back byte for byte.
SplitUrl split_url(std::string_view raw) {
  std::string url;
  url.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  url.erase(0, start);

  SplitUrl out;
  if (auto colon = url.find(':'); colon != std::string::npos && colon > 0 &&
                                  std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i)
      if (!is_scheme_char(url[i])) {
        ok = false;
        break;
      }
    if (ok) {
      out.scheme = url.substr(0, colon);
      for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      url.erase(0, colon + 1);
    }
  }
  if (url.size() >= 2 && url[0] == '/' && url[1] == '/') {
    std::size_t end = url.find_first_of("/?#", 2);
    if (end == std::string::npos) end = url.size();
    out.netloc = url.substr(2, end - 2);
    url.erase(0, end);
    check_network_location(out.netloc);
  }
  if (auto hash = url.find('#'); hash != std::string::npos) {
    out.fragment = url.substr(hash + 1);
    url.erase(hash);
  }
  if (auto q = url.find('?'); q != std::string::npos) {
    out.query = url.substr(q + 1);
    url.erase(q);
  }
  out.path = std::move(url);
  return out;
}

// "+" as a space, then %XX escapes decoded as UTF-8 (invalid bytes become U+FFFD). Runs of
// non-ASCII text are kept as they are, as only the ASCII runs can hold escapes. Kept apart from
// vaxo_core::percent_decode: the repair is part of how the query is read.
std::string unquote_plus(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      std::size_t j = i;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    bytes.clear();
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
      char c = text[i];
      if (c == '+') {
        bytes.push_back(' ');
        ++i;
      } else if (c == '%' && i + 2 < text.size() && vaxo_core::hex_digit(text[i + 1]) >= 0 && vaxo_core::hex_digit(text[i + 2]) >= 0) {
        bytes.push_back(static_cast<char>(vaxo_core::hex_digit(text[i + 1]) * 16 + vaxo_core::hex_digit(text[i + 2])));
        i += 3;
      } else {
        bytes.push_back(c);
        ++i;
      }
    }
    vaxo_core::append_repaired_utf8(bytes, out);
  }
  return out;
}

}  // namespace

std::string append_query_param(std::string_view url, std::string_view key, std::string_view value) {
  SplitUrl parts = split_url(url);

  std::vector<std::pair<std::string, std::string>> params;
  std::string_view query = parts.query;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = piece.substr(eq + 1);
    if (v.empty()) continue;
    std::string name = unquote_plus(piece.substr(0, eq));
    std::string decoded = unquote_plus(v);
    bool found = false;
    for (auto& p : params)
      if (p.first == name) {
        p.second = std::move(decoded);
        found = true;
        break;
      }
    if (!found) params.emplace_back(std::move(name), std::move(decoded));
  }
  bool replaced = false;
  for (auto& p : params)
    if (p.first == key) {
      p.second = std::string(value);
      replaced = true;
      break;
    }
  if (!replaced) params.emplace_back(std::string(key), std::string(value));

  std::string new_query;
  for (const auto& [k, v] : params) {
    if (!new_query.empty()) new_query.push_back('&');
    new_query += vaxo_http::query_form_encode_component(k);
    new_query.push_back('=');
    new_query += vaxo_http::query_form_encode_component(v);
  }

  std::string out;
  std::string path = parts.path;
  if (!parts.netloc.empty()) {
    if (!path.empty() && path[0] != '/') path.insert(path.begin(), '/');
    path = "//" + parts.netloc + path;
  }
  if (!parts.scheme.empty()) out = parts.scheme + ":";
  out += path;
  out += "?";
  out += new_query;
  if (!parts.fragment.empty()) {
    out += "#";
    out += parts.fragment;
  }
  return out;
}

namespace {

// The URL when it is an absolute http(s) URL with a host and no blank or control character.
std::optional<vaxo_http::Url> absolute_http_url(std::string_view url) {
  if (url.empty()) return std::nullopt;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  try {
    auto parsed = vaxo_http::parse_url(url);
    if ((parsed.scheme == "http" || parsed.scheme == "https") && !parsed.host.empty()) return parsed;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

bool is_absolute_http_url(std::string_view url) { return absolute_http_url(url).has_value(); }

bool is_valid_callback_url(std::string_view url) {
  // No user information (credentials would be sent as Basic and land in logs).
  const auto parsed = absolute_http_url(url);
  return parsed && !parsed->has_userinfo;
}

void validate_callback_url(const std::string& url) {
  if (!is_absolute_http_url(url)) throw vaxo_model::ValueError("callback URL must be an absolute http or https URL");
  if (!is_valid_callback_url(url)) throw vaxo_model::ValueError("callback URL must not hold user information");
}

void validate_callback_urls(const std::vector<std::string>& urls) {
  if (urls.size() > kMaxCallbackUrls) {
    throw vaxo_model::ValueError("at most " + std::to_string(kMaxCallbackUrls) + " callback URLs are accepted");
  }
  for (const auto& u : urls) validate_callback_url(u);
}

}  // namespace vaxo_server_plugins::utils
