#pragma once
// Values placed inside the text of a Drive search query ("q").
#include <string>
#include <string_view>

namespace vaxo_server_plugins::google_drive::helper {

// `value` for use inside a single-quoted string of a Drive query: "\" and "'" each get a
// backslash before them, nothing else changes.
//   "'" + escape_query_value(folder_id) + "' in parents"
std::string escape_query_value(std::string_view value);

}  // namespace vaxo_server_plugins::google_drive::helper
