#pragma once
// Scanning UTF-8 text by code point, for the hand-written Markdown rules.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vaxo_server_plugins::google_docs::helper::markdown {

// The end of the run of code points from `from` that `keep` admits. `keep` sees each code
// point, or a negative value for a byte that is not valid UTF-8 (it decides whether that
// byte ends the run).
template <class Keep>
std::size_t code_points_end(std::string_view text, std::size_t from, Keep keep) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto at = static_cast<int32_t>(from);
  while (at < length) {
    int32_t next = at;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!keep(c)) break;
    at = next;
  }
  return static_cast<std::size_t>(at);
}

}  // namespace vaxo_server_plugins::google_docs::helper::markdown
