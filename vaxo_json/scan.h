#pragma once
// Quick looks at JSON text that was written by this program (a job's result handed on as it
// came), without reading it into values. They check the text's structure (brackets, strings),
// not every token: text that must be read in full goes through parse.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vaxo_json {

// The members of the object that the text is, in order: each key as written between its quotes
// (escapes kept) and its value's text. None when the text is no object or its brackets and
// strings do not close.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> object_members(std::string_view text);

// Whether any object key in the text holds an ASCII capital or an escape (which could stand for
// one).
bool keys_have_capitals_or_escapes(std::string_view text);

// One past the closing quote of the string whose opening quote is at `at`, or npos when it does
// not close.
std::size_t string_end(std::string_view text, std::size_t at);

// One past the end of the value that starts at `at` (after any space), or npos when its brackets
// or strings do not close.
std::size_t value_end(std::string_view text, std::size_t at);

// Calls on_element(element) for every element of the array that the text is, in order, each as
// its text, until on_element returns false. False when the text is no array or its brackets,
// strings and commas do not close it; true when it was read to its end or stopped. For text
// whose well-formedness is known (read in full elsewhere): a value's own tokens are not checked.
template <class OnElement>
bool for_each_element(std::string_view text, OnElement&& on_element);

// Calls on_key(key) for every object key in the text, in order (the key as written between its
// quotes, escapes kept), until on_key returns false. False when it was stopped or a string does
// not close.
template <class OnKey>
bool for_each_key(std::string_view text, OnKey&& on_key) {
  enum : char { kArray, kKey, kValue };  // per open container: an array, an object before a key or after
  std::vector<char> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = string_end(text, i);
      if (end == std::string_view::npos) return false;
      if (!open.empty() && open.back() == kKey) {
        if (!on_key(text.substr(i + 1, end - i - 2))) return false;
        open.back() = kValue;
      }
      i = end - 1;
    } else if (c == '{' || c == '[') {
      open.push_back(c == '{' ? kKey : kArray);
    } else if ((c == '}' || c == ']') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back() == kValue) {
      open.back() = kKey;
    }
  }
  return true;
}

namespace detail {
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}
}  // namespace detail

template <class OnElement>
bool for_each_element(std::string_view text, OnElement&& on_element) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t at = detail::skip_space(text, 0);
  if (at >= text.size() || text[at] != '[') return false;
  at = detail::skip_space(text, at + 1);
  if (at < text.size() && text[at] == ']') return detail::skip_space(text, at + 1) == text.size();
  while (at < text.size()) {
    const std::size_t end = value_end(text, at);
    if (end == npos || end == at) return false;
    if (!on_element(text.substr(at, end - at))) return true;
    at = detail::skip_space(text, end);
    if (at >= text.size()) return false;
    if (text[at] == ']') return detail::skip_space(text, at + 1) == text.size();
    if (text[at] != ',') return false;
    at = detail::skip_space(text, at + 1);
  }
  return false;
}

}  // namespace vaxo_json
