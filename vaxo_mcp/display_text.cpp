/*
 * Walks UTF-8 text one code point at a time to test, count or cut it. These functions share the
 * CodePoints cursor but take an invalid byte sequence differently: it is a control to
 * has_display_controls, visible to has_visible_text, unreadable to has_readable_text and one step
 * to the counts. html_escape works on bytes and needs no cursor.
 */
#include "vaxo_mcp/display_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>

#include "vaxo_json/utf8.h"

namespace vaxo_mcp {

namespace {

// Reads the code points of `s` in turn; a byte sequence that is not UTF-8 is one step, invalid.
struct CodePoints {
  std::string_view s;
  std::size_t at = 0;

  struct Step {
    char32_t cp;
    std::size_t length;
    bool valid;
  };
  bool done() const { return at >= s.size(); }
  Step next() {
    const auto step = vaxo_json::utf8_step(s, at);
    char32_t cp = 0xFFFD;
    if (step.valid) {
      const auto lead = static_cast<unsigned char>(s[at]);
      // The shift keeps the data bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
      cp = step.length == 1 ? lead : lead & (0xFF >> (step.length + 1));
      for (std::size_t k = 1; k < step.length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
    }
    at += step.length;
    return {cp, step.length, step.valid};
  }
};

// Code points that show nothing of their own, as closed ranges in ascending order: controls,
// Unicode's White_Space, the format characters (Cf), the other default-ignorable code points,
// the blank Braille pattern and the musical null notehead (U+1D159), a symbol that draws
// nothing.
constexpr std::pair<char32_t, char32_t> kBlank[] = {
    {0x0000, 0x0020}, {0x007F, 0x00A0}, {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
    {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160}, {0x1680, 0x1680}, {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x206F}, {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D159, 0x1D159},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool blank(char32_t cp) {
  // Finds the first range that starts after cp, so only the range before it can hold cp. For
  // U+00A5 that is 0x7F to 0xA0, which ends too early: not blank. The ranges must stay sorted and
  // apart.
  const auto* it = std::upper_bound(std::begin(kBlank), std::end(kBlank), cp,
                                    [](char32_t c, const auto& range) { return c < range.first; });
  return it != std::begin(kBlank) && cp <= std::prev(it)->second;
}

}  // namespace

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the & of a reference already written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool has_display_controls(std::string_view s) {
  for (CodePoints it{s}; !it.done();) {
    const auto step = it.next();
    const char32_t cp = step.cp;
    if (!step.valid || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      return true;
    }
  }
  return false;
}

bool has_visible_text(std::string_view s) {
  for (CodePoints it{s}; !it.done();) {
    const auto step = it.next();
    if (!step.valid || !blank(step.cp)) return true;
  }
  return false;
}

bool has_readable_text(std::string_view s) {
  for (CodePoints it{s}; !it.done();) {
    const auto step = it.next();
    // An invalid step carries U+FFFD, itself a symbol, and U+2800 and U+3164 are a symbol and a
    // letter by category, so without this line they would count as readable.
    if (!step.valid || blank(step.cp)) continue;
    if (U_GET_GC_MASK(static_cast<UChar32>(step.cp)) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) return true;
  }
  return false;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (CodePoints it{s}; !it.done(); it.next()) ++n;
  return n;
}

std::string_view first_code_points(std::string_view s, std::size_t max_code_points) {
  CodePoints it{s};
  for (std::size_t n = 0; n < max_code_points && !it.done(); ++n) it.next();
  // The cursor rests just after the last whole step, so the cut falls between code points; a limit
  // of 0 gives an empty view.
  return s.substr(0, it.at);
}

}  // namespace vaxo_mcp
