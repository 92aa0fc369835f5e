#include "vaxo_json/parse.h"

#include <string>

namespace vaxo_json {

bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: an escape takes the next byte with it.
      while (p < end) {
        const char s = *p++;
        if (s == '\\') {
          if (p < end) ++p;
        } else if (s == '"') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

[[noreturn]] void refuse(std::size_t max_depth) {
  throw Json::parse_error::create(
      101, 0, "syntax error: nesting deeper than " + std::to_string(max_depth) + " levels", nullptr);
}

}  // namespace

Json parse(std::string_view text, std::size_t max_depth) {
  if (!nesting_within(text, max_depth)) refuse(max_depth);
  try {
    return Json::parse(text);
  } catch (const Json::out_of_range& e) {
    // nlohmann reports 1e400 as out_of_range 406; to callers it is malformed text.
    throw Json::parse_error::create(101, 0, std::string("syntax error: ") + e.what(), nullptr);
  }
}

Json parse_or_discarded(std::string_view text, std::size_t max_depth) noexcept {
  try {
    return parse(text, max_depth);
  } catch (...) {
    return Json(Json::value_t::discarded);
  }
}

bool accepts(std::string_view text, std::size_t max_depth) noexcept {
  try {
    return nesting_within(text, max_depth) && Json::accept(text);
  } catch (...) {
    return false;
  }
}

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.starts_with(kMark)) text.remove_prefix(kMark.size());
  return text;
}

}  // namespace vaxo_json
