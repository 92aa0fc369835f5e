#pragma once
// Quick looks at JSON text that was written by this program (a job's result handed on as it
// came), without reading it into values. They check the text's structure (brackets, strings),
// not every token: text that must be read in full goes through parse.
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

}  // namespace vaxo_json
