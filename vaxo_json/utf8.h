#pragma once
// One step of UTF-8 decoding, shared by the JSON reader and the host's text helpers.
#include <cstddef>
#include <string_view>

namespace vaxo_json {

struct Utf8Step {
  std::size_t length;
  bool valid;
};

// The step at s[i] (i < s.size()): the length of the well-formed sequence there, or, when it is
// not well formed, the length of its maximal invalid subpart (at least one byte).
inline Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  return {k, k == len};
}

}  // namespace vaxo_json
