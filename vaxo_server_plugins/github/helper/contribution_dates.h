#pragma once
// The date tests of the per-repository activity counting: GitHub time stamps (texts or values)
// read into date-times with their fallbacks, period bounds made zoned, and a moment, or a pull
// request's merge, tested against the period. Zoned values compare as instants; comparing a
// zoned with a zone-less value throws std::invalid_argument and is never converted silently.
#include <optional>

#include "vaxo_core/datetime.h"
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::github::helper {

// A GitHub time stamp read into a date-time, or none for null, "" and unreadable texts (the
// last with the warning "Failed to parse GitHub datetime: {text}. Error: {reason}"). A text
// ending in "Z" has every "Z" replaced by "+00:00" first; it is then read as ISO 8601 (zoned
// only when it carries an offset), else as "%Y-%m-%dT%H:%M:%S%z", else as "%Y-%m-%dT%H:%M:%S"
// taken as UTC. A value that is neither null nor text is unreadable. Never throws.
std::optional<vaxo_core::DateTime> _parse_github_datetime(const vaxo_core::Json& date_str);
// A date-time value: zoned ones unchanged, zone-less ones tagged as UTC; none stays none.
std::optional<vaxo_core::DateTime> _parse_github_datetime(const std::optional<vaxo_core::DateTime>& date_str);

// `date_obj` tagged as UTC when it carries no zone (fields unchanged); otherwise itself.
std::optional<vaxo_core::DateTime> _ensure_timezone_aware(const std::optional<vaxo_core::DateTime>& date_obj);

// Whether both are present and `date_obj` is strictly earlier than `since_date`. Throws
// std::invalid_argument when one is zoned and the other is not.
bool _is_before_date_range(const std::optional<vaxo_core::DateTime>& date_obj,
                           const std::optional<vaxo_core::DateTime>& since_date);

// Whether all three are present and since_date <= date_obj <= until_date. Throws
// std::invalid_argument when a zoned and a zone-less value meet.
bool _is_in_date_range(const std::optional<vaxo_core::DateTime>& date_obj,
                       const std::optional<vaxo_core::DateTime>& since_date,
                       const std::optional<vaxo_core::DateTime>& until_date);

// 1 when the search item is a pull request ("pull_request" present and not empty) whose
// "merged_at" reads as a moment within the period, else 0. Throws as _is_in_date_range.
int _count_if_merged_in_range(const vaxo_core::Json& pr, const std::optional<vaxo_core::DateTime>& since_date,
                              const std::optional<vaxo_core::DateTime>& until_date);

}  // namespace vaxo_server_plugins::github::helper
