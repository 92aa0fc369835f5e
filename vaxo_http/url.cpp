#include "vaxo_http/url.h"

#include <charconv>
#include <stdexcept>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/hex.h"

namespace vaxo_http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool is_alnum(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

void append_form(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, c);
    }
  }
}

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string url_encode(std::string_view text, std::string_view safe) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (c != '\0' && safe.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string path_segment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") {
    throw vaxo_core::ValueError("A path value must not be empty, \".\" or \"..\"");
  }
  return url_encode(value);
}

std::string url_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = vaxo_core::hex_digit(text[i + 1]);
      int lo = vaxo_core::hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string form_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  append_form(out, text);
  return out;
}

std::string form_encode(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    append_form(out, name);
    out.push_back('=');
    append_form(out, value);
  }
  return out;
}

std::string query_form_encode_component(std::string_view text) {
  std::string out = url_encode(text, " ");
  for (char& c : out)
    if (c == ' ') c = '+';
  return out;
}

std::string query_form_encode(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += query_form_encode_component(name);
    out.push_back('=');
    out += query_form_encode_component(value);
  }
  return out;
}

std::string build_url(std::string_view base, std::string_view path, const Params& query) {
  std::string out(base);
  if (!path.empty()) {
    while (!out.empty() && out.back() == '/') out.pop_back();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    out.push_back('/');
    out.append(path);
  }
  if (!query.empty()) {
    auto qs = form_encode(query);
    if (out.find('?') == std::string::npos) {
      out.push_back('?');
    } else if (out.back() != '?' && out.back() != '&') {
      out.push_back('&');
    }
    out.append(qs);
  }
  return out;
}

Params parse_query(std::string_view query) {
  Params out;
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (field.empty()) continue;
    auto eq = field.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(url_decode(field, true), std::string{});
    } else {
      out.emplace_back(url_decode(field.substr(0, eq), true), url_decode(field.substr(eq + 1), true));
    }
  }
  return out;
}

std::string Url::origin() const {
  std::string out = scheme + "://";
  bool v6 = host.find(':') != std::string::npos;
  if (v6) out.push_back('[');
  out += host;
  if (v6) out.push_back(']');
  bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (!default_port && port != 0) out += ":" + std::to_string(port);
  return out;
}

Url parse_url(std::string_view url) {
  auto fail = [&](const char* why) {
    return std::invalid_argument("Invalid URL (" + std::string(why) + "): " + std::string(url.substr(0, 200)));
  };
  Url out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) throw fail("no scheme");
  for (std::size_t i = 0; i < sep; ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    bool okc = is_alnum(c) || (i > 0 && (c == '+' || c == '-' || c == '.'));
    if (!okc || (i == 0 && c >= '0' && c <= '9')) throw fail("bad scheme");
    out.scheme.push_back(lower(static_cast<char>(c)));
  }
  auto rest = url.substr(sep + 3);
  auto auth_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw fail("unclosed IPv6 literal");
    out.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw fail("bad authority");
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      out.host = std::string(authority.substr(0, colon));
      port_text = authority.substr(colon + 1);
    } else {
      out.host = std::string(authority);
    }
  }
  if (out.host.empty()) throw fail("no host");
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || value > 65535) throw fail("bad port");
    out.port = static_cast<std::uint16_t>(value);
  } else if (out.scheme == "http") {
    out.port = 80;
  } else if (out.scheme == "https") {
    out.port = 443;
  }

  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.path = std::string(rest);
  return out;
}

}  // namespace vaxo_http
