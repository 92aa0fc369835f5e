/*
 * Turns GitHub timestamps into date values and tests them against a since/until window. Text goes
 * through the JSON overload of the parser, which answers nullopt for absent or unreadable input,
 * and the range tests take such an empty value as "no match". A pull request item is counted by
 * chaining the two: its merge time is parsed, then checked against the window. No state is kept
 * between calls.
 */
#include "vaxo_server_plugins/github/helper/contribution_dates.h"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <string>

namespace vaxo_server_plugins::github::helper {

using vaxo_core::DateTime;
using vaxo_core::Json;

namespace {

constexpr std::chrono::seconds kUtc{0};

// `a` earlier than `b`; a zoned value never meets a zone-less one.
bool earlier(const DateTime& a, const DateTime& b) {
  // Without this check a value with no offset would be ordered as if its zone were known; the
  // range tests let the exception through to their caller.
  if (a.is_aware() != b.is_aware()) {
    throw std::invalid_argument("can't compare offset-naive and offset-aware datetimes");
  }
  return a.to_sys() < b.to_sys();
}

bool earlier_or_equal(const DateTime& a, const DateTime& b) { return !earlier(b, a); }

bool present_text(const Json& value) {
  return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace

std::optional<DateTime> _parse_github_datetime(const std::optional<DateTime>& date_str) {
  return _ensure_timezone_aware(date_str);
}

std::optional<DateTime> _parse_github_datetime(const Json& date_str) {
  // Null and "" end here without a warning, which also keeps `text.back()` below defined.
  if (!present_text(date_str)) return std::nullopt;
  if (!date_str.is_string()) {
    spdlog::warn("Failed to parse GitHub datetime: {}. Error: not a text", date_str.dump());
    return std::nullopt;
  }
  std::string text = date_str.get<std::string>();
  // "2024-05-01T10:00:00Z" becomes "2024-05-01T10:00:00+00:00" before the parsers see it.
  if (text.back() == 'Z') {
    for (auto at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) text.replace(at, 1, "+00:00");
  }
  if (auto value = vaxo_core::try_parse_iso8601(text)) return value;
  if (auto value = vaxo_core::try_strptime(text, "%Y-%m-%dT%H:%M:%S%z")) return value;
  try {
    DateTime value = vaxo_core::strptime(text, "%Y-%m-%dT%H:%M:%S");
    // This format reads no zone, so the time is tagged as UTC with its clock digits unchanged.
    value.offset = kUtc;
    return value;
  } catch (const std::exception& error) {
    spdlog::warn("Failed to parse GitHub datetime: {}. Error: {}", text, error.what());
    return std::nullopt;
  }
}

std::optional<DateTime> _ensure_timezone_aware(const std::optional<DateTime>& date_obj) {
  if (!date_obj || date_obj->is_aware()) return date_obj;
  DateTime tagged = *date_obj;
  tagged.offset = kUtc;
  return tagged;
}

// False when either date is missing, so an undated item doesn't count as older than the window.
bool _is_before_date_range(const std::optional<DateTime>& date_obj, const std::optional<DateTime>& since_date) {
  return date_obj && since_date && earlier(*date_obj, *since_date);
}

bool _is_in_date_range(const std::optional<DateTime>& date_obj, const std::optional<DateTime>& since_date,
                       const std::optional<DateTime>& until_date) {
  if (!date_obj || !since_date || !until_date) return false;
  // Both ends are inclusive: an item dated exactly `since_date` or `until_date` is in range.
  return earlier_or_equal(*since_date, *date_obj) && earlier_or_equal(*date_obj, *until_date);
}

int _count_if_merged_in_range(const Json& pr, const std::optional<DateTime>& since_date,
                              const std::optional<DateTime>& until_date) {
  if (!pr.is_object()) return 0;
  const auto pull_request = pr.find("pull_request");
  if (pull_request == pr.end() || !pull_request->is_object() || pull_request->empty()) return 0;
  const auto merged_at = pull_request->find("merged_at");
  // A null or empty "merged_at" counts 0 without reaching the parser.
  if (merged_at == pull_request->end() || !present_text(*merged_at)) return 0;
  return _is_in_date_range(_parse_github_datetime(*merged_at), since_date, until_date) ? 1 : 0;
}

}  // namespace vaxo_server_plugins::github::helper
