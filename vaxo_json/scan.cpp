#include "vaxo_json/scan.h"

#include <algorithm>
#include <cstddef>

namespace vaxo_json {

namespace {

constexpr std::size_t npos = std::string_view::npos;

using detail::is_space;
using detail::skip_space;

}  // namespace

std::size_t value_end(std::string_view text, std::size_t at) {
  at = skip_space(text, at);
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == npos) return npos;
      if (depth == 0) return i;
      --i;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;  // the end of the enclosing container: a scalar ended before it
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || is_space(c))) {
      return i;
    }
  }
  return depth == 0 ? text.size() : npos;
}

std::optional<std::vector<std::pair<std::string_view, std::string_view>>> object_members(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') {
    return skip_space(text, at + 1) == text.size() ? std::optional(members) : std::nullopt;
  }
  while (at < text.size()) {
    if (text[at] != '"') return std::nullopt;
    const std::size_t key_end = string_end(text, at);
    if (key_end == npos) return std::nullopt;
    const std::string_view key = text.substr(at + 1, key_end - at - 2);
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_space(text, at + 1);
    const std::size_t end = value_end(text, at);
    if (end == npos || end == at) return std::nullopt;
    members.emplace_back(key, text.substr(at, end - at));
    at = skip_space(text, end);
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '}') {
      return skip_space(text, at + 1) == text.size() ? std::optional(members) : std::nullopt;
    }
    if (text[at] != ',') return std::nullopt;
    at = skip_space(text, at + 1);
  }
  return std::nullopt;
}

bool keys_have_capitals_or_escapes(std::string_view text) {
  bool found = false;
  const bool whole = for_each_key(text, [&found](std::string_view key) {
    found = std::any_of(key.begin(), key.end(), [](char k) { return (k >= 'A' && k <= 'Z') || k == '\\'; });
    return !found;
  });
  return found || !whole;
}

std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace vaxo_json
