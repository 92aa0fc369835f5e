#pragma once
// The one reader of JSON text that comes from outside the process: request bodies, MCP
// messages, outside services' answers, cached and queued values. nlohmann's own parser is
// iterative, but copying, comparing or validating a parsed value recurses once per level, so a
// few hundred kilobytes of "[[[[..." would overflow a thread's stack further on. Text nested
// deeper than the limit is refused before anything is built from it. A number outside the
// range of a double (1e400) is a parse error too, like any other malformed text.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace vaxo_json {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted from outside.
inline constexpr std::size_t kMaxDepth = 512;

// True when no array or object in `text` lies deeper than `max_depth` (strings are skipped;
// malformed text is left to the parser).
bool nesting_within(std::string_view text, std::size_t max_depth = kMaxDepth);

// Parses `text`; throws Json::parse_error (as nlohmann's parser does) for malformed text,
// nesting deeper than `max_depth`, or a number out of range.
Json parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// The same without exceptions: a discarded value (`is_discarded()`) when `text` is refused.
Json parse_or_discarded(std::string_view text, std::size_t max_depth = kMaxDepth) noexcept;

// Whether parse() would read `text`, found without building anything from it.
bool accepts(std::string_view text, std::size_t max_depth = kMaxDepth) noexcept;

// `text` without the byte order mark that the parser skips at its start.
std::string_view without_byte_order_mark(std::string_view text);

}  // namespace vaxo_json
