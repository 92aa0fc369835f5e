/*
 * Turns text and name/value pairs into the escaped forms that URLs and form bodies need, and
 * splits query strings back into pairs. The form encoder writes its own escapes, while the query
 * variant builds on url_encode and then rewrites blanks. Both write a blank as "+", which
 * parse_query asks the decoder to read back as a blank. The functions share no state.
 */
#include "vaxo_http/url.h"

#include "vaxo_core/exceptions.h"

namespace vaxo_http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool is_alnum(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The unsigned type matters: a byte from 0x80 up would otherwise shift to a negative index. 0xE9
// gives "%E9".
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

}  // namespace

std::string path_segment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") {
    throw vaxo_core::ValueError("A path value must not be empty, \".\" or \"..\"");
  }
  return url_encode(value);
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
    // Empty only before the first pair, since even a pair of empty strings writes "=".
    if (!out.empty()) out.push_back('&');
    append_form(out, name);
    out.push_back('=');
    append_form(out, value);
  }
  return out;
}

std::string query_form_encode_component(std::string_view text) {
  // Blanks pass through url_encode as they are; a real plus is already "%2B" when they become "+",
  // so "a b+c" gives "a+b%2Bc".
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
    // Fields are cut before decoding, so an escaped separator stays inside its value: "a=1%262&b"
    // gives a = "1&2" and b = "".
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

}  // namespace vaxo_http
