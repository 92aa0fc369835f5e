#pragma once
// Shared helpers of the GitHub REST helpers: lenient date reading.
#include "vaxo_core/datetime.h"
#include "vaxo_core/json.h"

#include <optional>

namespace vaxo_server_plugins::github::helper {

// A date value as a timestamp. Null gives `default_value`; a text holding "T" and "Z" is read
// with every "Z" as "+00:00" (UTC); a text holding "T" is read as it is (naive without offset);
// a text holding " " and ":" is read with the blank as separator; any other text is read as a
// date at midnight (naive). Never throws: a text that does not parse logs "Unexpected date
// value: <text>", any other kind of value "Unexpected date value type: <type>", both at warning
// level, and gives `default_value`.
std::optional<vaxo_core::DateTime> parse_date(const vaxo_core::Json& date_value,
                                              std::optional<vaxo_core::DateTime> default_value = std::nullopt);
// A timestamp is returned unchanged.
inline std::optional<vaxo_core::DateTime> parse_date(const vaxo_core::DateTime& date_value,
                                                     std::optional<vaxo_core::DateTime> = std::nullopt) {
  return date_value;
}

}  // namespace vaxo_server_plugins::github::helper
