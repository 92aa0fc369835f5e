#pragma once
// Full ISO 8601 date-time reader, as Python's datetime.fromisoformat (3.11+) reads texts:
//
//   date      YYYY-MM-DD | YYYYMMDD | YYYY-Www | YYYY-Www-D | YYYYWww | YYYYWwwD
//             (dashes throughout or not at all; year 0001-9999; the day or ISO week must exist)
//   [sep time] one ASCII character of any kind ("T", " ", ...), then
//             HH | HH:MM | HH:MM:SS | HHMM | HHMMSS (colons throughout or not at all);
//             the seconds may carry a fraction after "." or "," (digits; the first six count)
//   [zone]    right after the time: "Z" as the last character, or "+"/"-" and
//             HH | HHMM | HH:MM | HHMMSS | HH:MM:SS (seconds may carry a fraction), under 24 h
//
// Refused: reduced dates (year, year-month), ordinal dates, other orders or separators, a
// separator with nothing after it, spaces around the text, a lower-case "z", text after the
// zone, and fields out of range. Week dates without a weekday mean its Monday.
//
// vaxo_core::parse_iso8601 (datetime.h) stays the narrower reader of the stored forms.
#include <optional>
#include <string_view>

#include "vaxo_core/datetime.h"

namespace vaxo_core {

// The date-time the text denotes: aware (with the written offset, "Z" and zero offsets give
// +00:00) when the text has a zone, naive otherwise. An offset's fraction of a second is read
// and dropped (offsets are held in whole seconds). Throws std::invalid_argument
// ("Invalid isoformat string: '<text>'") for any other text.
DateTime parse_iso8601_full(std::string_view text);
std::optional<DateTime> try_parse_iso8601_full(std::string_view text);

}  // namespace vaxo_core
