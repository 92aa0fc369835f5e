#pragma once
// The date reader of the "date_range" filter. A text is read by exactly one pattern, chosen by
// the characters it contains: "T" and "Z" -> %Y-%m-%dT%H:%M:%SZ, "T" -> %Y-%m-%dT%H:%M:%S,
// " " -> %Y-%m-%d %H:%M:%S, else %Y-%m-%d. The "Z" is matched, not applied: date-times carry no
// zone.
#include <chrono>
#include <optional>
#include <string_view>

namespace vaxo_server_plugins::common::filter {

// A calendar date and time of day without zone, to the microsecond.
using DateTime = std::chrono::local_time<std::chrono::microseconds>;

// 0001-01-01 00:00:00 and 9999-12-31 23:59:59.999999.
inline constexpr DateTime kEarliestDateTime{
    std::chrono::local_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};
inline constexpr DateTime kLatestDateTime{
    (std::chrono::local_days{std::chrono::year{9999} / 12 / 31} + std::chrono::days{1}).time_since_epoch() -
    std::chrono::microseconds{1}};

// The date-time the text names, or none when it does not fit its pattern or names no real date
// or time of day.
std::optional<DateTime> try_parse_date(std::string_view text) noexcept;

// As try_parse_date, with `default_value` for a text that cannot be read.
inline DateTime parse_date(std::string_view text, DateTime default_value) noexcept {
  return try_parse_date(text).value_or(default_value);
}

// The host's current local date and time, without zone.
DateTime local_now() noexcept;

}  // namespace vaxo_server_plugins::common::filter
