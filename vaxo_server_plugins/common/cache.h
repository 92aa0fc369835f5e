#pragma once
// The one text form of values kept in the host cache.
#include <string>
#include <string_view>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::common {

// A text value is stored as it is; every other value as its one-line JSON text (", " and
// ": " separators, members in their order, non-ASCII as \u escapes).
std::string serialize_cache_data(const vaxo_core::Json& data);
inline std::string serialize_cache_data(std::string_view text) { return std::string(text); }
inline std::string serialize_cache_data(const char* text) { return std::string(text); }
inline std::string serialize_cache_data(const std::string& text) { return text; }

// The value of stored text: its JSON value when the text parses as JSON (blanks around it,
// NaN and Infinity allowed), else the text itself. Throws std::invalid_argument for text that
// is not valid UTF-8.
vaxo_core::Json deserialize_cache_data(std::string_view data);

}  // namespace vaxo_server_plugins::common
