#pragma once
// Date-time values as Python writes and reads them: a wall-clock time to the microsecond with an
// optional UTC offset (naive when absent), ISO 8601 parsing and isoformat, strptime/strftime for
// the directives the connectors use.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo_core {

using Microseconds = std::chrono::microseconds;
using SysMicros = std::chrono::sys_time<Microseconds>;

struct DateTime {
  // The wall-clock fields, held as if they were UTC.
  SysMicros wall{};
  // Offset from UTC of the wall clock; none for a naive value.
  std::optional<std::chrono::seconds> offset;

  bool is_aware() const { return offset.has_value(); }
  // The instant (naive values are taken as UTC).
  SysMicros to_sys() const { return offset ? wall - *offset : wall; }
  // The same instant with offset +00:00.
  DateTime to_utc() const { return DateTime{to_sys(), std::chrono::seconds{0}}; }
  static DateTime from_sys(SysMicros t) { return DateTime{t, std::chrono::seconds{0}}; }

  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.wall == b.wall && a.offset == b.offset;
  }
};

// Now in UTC (aware), and as a plain instant.
DateTime utc_now();
SysMicros now_sys();

// ISO 8601 as Python's datetime.fromisoformat (3.11) reads it: "YYYY-MM-DD", then optionally
// "T" or " " and "HH[:MM[:SS[.f...]]]" and an offset "Z", "±HH[:MM[:SS]]" or "±HHMM".
// Throws std::invalid_argument on any other text.
DateTime parse_iso8601(std::string_view text);
std::optional<DateTime> try_parse_iso8601(std::string_view text);

// Python's isoformat: "YYYY-MM-DDTHH:MM:SS", ".ffffff" only when microseconds are non-zero,
// and "+HH:MM" (or "+00:00") for aware values.
std::string isoformat(const DateTime& value, char separator = 'T');
std::string isoformat(SysMicros instant_utc);

// strptime with %Y %m %d %H %M %S %f %z %Z %y %b %B %a %A %j %p %I %% and literal text; a blank
// matches any run of white space. Throws std::invalid_argument naming the format on mismatch.
DateTime strptime(std::string_view text, std::string_view format);
std::optional<DateTime> try_strptime(std::string_view text, std::string_view format);
// strftime with %Y %m %d %H %M %S %f %z %Z %y %b %B %a %A %j %p %I %%.
std::string strftime(const DateTime& value, std::string_view format);

}  // namespace vaxo_core
