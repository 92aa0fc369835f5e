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

}  // namespace vaxo_json
