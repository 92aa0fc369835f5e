#pragma once
// How an outside service may quote a secret it was sent, and whether a reader of an answer can
// get it back. The encodings: every character escaped (JSON, percent, HTML references), the
// text wrapped over lines, base64 of it (either alphabet, padded or not, wrapped at 76 columns
// as MIME writes it). reveals() reads a text every way a caller or the reader of a log might:
// as it stands, percent-decoded, its JSON strings (decoded once more too), HTML references
// decoded, blanks and line breaks dropped, and each run of base64 digits decoded at each of its
// four alignments (and the runs in what they decode to, once more).
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_core/crypto.h"

namespace vaxo_test::quoting {

namespace detail {

// The code points of the UTF-8 text `text` (a stray byte stands for itself).
inline std::vector<unsigned> code_points(std::string_view text) {
  std::vector<unsigned> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > text.size()) {
      points.push_back(lead);
      ++i;
      continue;
    }
    unsigned cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(cp);
    i += length;
  }
  return points;
}

inline void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

struct Name {
  char c;
  const char* name;
};
// HTML's names of ASCII characters (one each).
inline constexpr Name kHtmlNames[] = {
    {'!', "excl"},  {'"', "quot"},   {'#', "num"},   {'$', "dollar"}, {'%', "percnt"},  {'&', "amp"},
    {'\'', "apos"}, {'(', "lpar"},   {')', "rpar"},  {'*', "ast"},    {'+', "plus"},    {',', "comma"},
    {'.', "period"}, {'/', "sol"},   {':', "colon"}, {';', "semi"},   {'<', "lt"},      {'=', "equals"},
    {'>', "gt"},    {'?', "quest"},  {'@', "commat"}, {'[', "lsqb"},  {'\\', "bsol"},   {']', "rsqb"},
    {'^', "Hat"},   {'_', "lowbar"}, {'`', "grave"}, {'{', "lcub"},   {'|', "verbar"},  {'}', "rcub"},
    {'\n', "NewLine"}, {'\t', "Tab"}};

inline bool is_digit64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

inline std::string html_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const std::size_t semicolon = text.find(';', i);
    if (semicolon == std::string_view::npos || semicolon - i > 20) {
      out.push_back('&');
      continue;
    }
    const std::string_view ref = text.substr(i + 1, semicolon - i - 1);
    bool known = false;
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      unsigned cp = 0;
      known = ref.size() > (hex ? 2u : 1u);
      for (char c : ref.substr(hex ? 2 : 1)) {
        const int digit = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) known = false;
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned>(digit < 0 ? 0 : digit);
      }
      if (known) append_utf8(out, cp);
    } else {
      for (const Name& name : kHtmlNames) {
        if (ref == name.name) {
          out.push_back(name.c);
          known = true;
        }
      }
    }
    if (known) {
      i = semicolon;
    } else {
      out.push_back('&');
    }
  }
  return out;
}

inline std::string without_blanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// What each run of base64 digits in `text` decodes to, at each of its four alignments.
inline void add_base64_readings(std::string_view text, std::vector<std::string>& readings) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_digit64(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_digit64(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    for (std::size_t k = 0; k < 4 && run.size() >= k + 8; ++k) {
      // A last group of a single digit holds no whole byte.
      const std::size_t digits = run.size() - k - ((run.size() - k) % 4 == 1 ? 1 : 0);
      if (auto bytes = vaxo_core::base64_decode_lenient(run.substr(k, digits))) readings.push_back(std::move(*bytes));
    }
    i = end;
  }
}

}  // namespace detail

// ---- encodings ---------------------------------------------------------------------------

// Every character as a JSON escape "\u0061" (a surrogate pair beyond the basic plane).
inline std::string json_escaped(std::string_view text, bool upper = false) {
  std::string out;
  char unit[16];  // "\uXXXX" and its end; room for any unsigned the compiler may think of
  auto add = [&](unsigned value) {
    std::snprintf(unit, sizeof unit, upper ? "\\u%04X" : "\\u%04x", value);
    out += unit;
  };
  for (unsigned cp : detail::code_points(text)) {
    if (cp < 0x10000) {
      add(cp);
    } else {
      add(0xD800 + ((cp - 0x10000) >> 10));
      add(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

inline std::string percent_encoded(std::string_view text, bool upper = false) {
  std::string out;
  char unit[4];
  for (unsigned char c : text) {
    std::snprintf(unit, sizeof unit, upper ? "%%%02X" : "%%%02x", c);
    out += unit;
  }
  return out;
}

// The ASCII characters that have an HTML name by that name, the others as they are.
inline std::string html_named(std::string_view text) {
  std::string out;
  for (char c : text) {
    const char* name = nullptr;
    for (const auto& n : detail::kHtmlNames)
      if (n.c == c) name = n.name;
    if (name != nullptr) {
      out += std::string("&") + name + ";";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Every character as a numeric HTML reference: "&#97;", or "&#x61;" (`hex`).
inline std::string html_numeric(std::string_view text, bool hex) {
  std::string out;
  char unit[16];
  for (unsigned cp : detail::code_points(text)) {
    std::snprintf(unit, sizeof unit, hex ? "&#x%X;" : "&#%u;", cp);
    out += unit;
  }
  return out;
}

// `text` cut into lines of `width` bytes (a character never cut) joined by `line_break`.
inline std::string wrapped(std::string_view text, std::size_t width, std::string_view line_break) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = std::min(text.size(), i + width);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    if (i > 0) out.append(line_break);
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// Base64 of `text`: URL-safe or standard, padded or not, wrapped at 76 columns when `mime`.
inline std::string base64_of(std::string_view text, bool url, bool padding, bool mime = false,
                             std::string_view line_break = "\r\n") {
  std::string encoded = vaxo_core::base64url_encode(text, padding);
  if (!url) {
    for (char& c : encoded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  return mime ? wrapped(encoded, 76, line_break) : encoded;
}

// ---- readings ----------------------------------------------------------------------------

// Whether any reading of `text` holds `secret`.
inline bool reveals(const std::string& text, const std::string& secret) {
  std::vector<std::string> readings = {text, detail::percent_decoded(text)};
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<const nlohmann::json*> stack = {&parsed};
  while (!stack.empty()) {
    const nlohmann::json* value = stack.back();
    stack.pop_back();
    if (value->is_structured()) {
      for (const auto& item : *value) stack.push_back(&item);
      if (value->is_object())
        for (const auto& [name, _] : value->items()) readings.push_back(name);
    } else if (value->is_string()) {
      const std::string& s = value->get_ref<const std::string&>();
      readings.push_back(s);
      readings.push_back(detail::percent_decoded(s));
      const auto again = nlohmann::json::parse("\"" + s + "\"", nullptr, false);
      if (again.is_string()) readings.push_back(detail::percent_decoded(again.get<std::string>()));
    }
  }
  const std::size_t direct = readings.size();
  for (std::size_t i = 0; i < direct; ++i) {
    readings.push_back(detail::html_decoded(readings[i]));
    readings.push_back(detail::without_blanks(readings[i]));
    readings.push_back(detail::without_blanks(detail::html_decoded(readings[i])));
  }
  // Base64 runs decoded, and those the decoded texts hold once more (a quoted Basic credential
  // inside a quote in base64).
  std::size_t from = 0;
  for (int level = 0; level < 2; ++level) {
    const std::size_t to = readings.size();
    for (std::size_t i = from; i < to; ++i) {
      const std::string source = readings[i];  // the readings grow meanwhile
      detail::add_base64_readings(source, readings);
    }
    from = to;
  }
  for (const auto& reading : readings)
    if (reading.find(secret) != std::string::npos) return true;
  return false;
}

}  // namespace vaxo_test::quoting
