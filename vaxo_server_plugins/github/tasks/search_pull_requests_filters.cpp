/*
 * Decides whether a pull-request record satisfies a search's filter map. Two routes give the same
 * outcome: _is_pr_valid reads the map afresh for each record, while PullRequestFilter reads the
 * labels and day bounds in its constructor and reuses them in passes. When a day bound is given,
 * both end in date_within, which turns a failure to read or compare dates into a warning and a
 * rejection. The merged, draft, author and label checks let exceptions out, so the order of the
 * checks decides whether a bad value throws or is not reached.
 */
#include "vaxo_server_plugins/github/tasks/search_pull_requests_filters.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/text.h"
#include "vaxo_server_plugins/github/constant.h"

namespace vaxo_server_plugins::github::tasks::search_pull_requests_task {

namespace {

const std::shared_ptr<spdlog::logger>& filters_logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.github.tasks.search_pull_requests_task");
  return l;
}

// A text compared without regard to case; null compares as "".
std::string lowered(const Json& value, const char* what) {
  if (value.is_null()) return {};
  if (!value.is_string()) throw std::invalid_argument(std::string(what) + " must be text");
  return vaxo_core::unicode_lower(value.get_ref<const std::string&>());
}

bool merged_filter_on(const Json& filters) {
  const Json& merged = vaxo_core::member_or_null(filters, "merged");
  return merged.is_boolean() && merged.get<bool>();
}

// The value as the log lines write it: a text as it is, null as None, a flag as True/False.
std::string shown(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// The date filter on one record, its bounds read beforehand (none, with the error their reading
// raised, when they cannot be read); `filters_text` keeps the filters' text once written.
bool date_within(const Json& pr, const Json& filters, bool merged, const std::optional<PrDateFilters>& bounds,
                 const std::string& bounds_error, std::optional<std::string>& filters_text) {
  try {
    const Json& date = vaxo_core::member_or_null(pr, merged ? "merged_at" : "created_at");
    const auto parsed = _parse_github_datetime(date);
    if (!parsed) {
      filters_logger()->warn("Date parsing failed. Raw date: {}, Merged filter: {}", shown(date),
                             merged ? "True" : "False");
      return false;
    }
    // Raised only once the record's own date has been read, so a record without a date logs the
    // parsing warning and not the bounds error.
    if (!bounds) throw std::invalid_argument(bounds_error);
    if (bounds->since_date && earlier_than(*parsed, *bounds->since_date)) return false;
    // The arguments are swapped so that a date equal to the bound passes: with until at 23:59:59,
    // a record at exactly 23:59:59 stays in.
    if (bounds->until_date && earlier_than(*bounds->until_date, *parsed)) return false;
    return true;
  } catch (const std::exception& error) {
    if (!filters_text) filters_text = filters.dump();
    filters_logger()->warn("Unexpected error in date validation: {}. Raw data: {}, Filters: {}", error.what(),
                           pr.dump(), *filters_text);
    return false;
  }
}

}  // namespace

bool earlier_than(const vaxo_core::DateTime& a, const vaxo_core::DateTime& b) {
  // A time without an offset names no fixed instant, so a mixed pair has no order. Under
  // date_within this throw becomes a warning and a rejected record.
  if (a.is_aware() != b.is_aware()) {
    throw std::invalid_argument("can't compare offset-naive and offset-aware datetimes");
  }
  return a.to_sys() < b.to_sys();
}

bool _is_pr_valid(const Json& pr, const Json& filters) {
  if (filters.is_null() || filters.empty()) return true;
  return validate_merged_status(pr, filters) && validate_draft_status(pr, filters) && validate_author(pr, filters) &&
         validate_labels(pr, filters) && validate_date(pr, filters);
}

bool validate_merged_status(const Json& raw_data, const Json& filters) {
  const auto merged = filters.find("merged");
  if (merged == filters.end()) return true;
  const bool is_merged = !vaxo_core::member_or_null(raw_data, "merged_at").is_null();
  // The comparison is with a JSON boolean, so a filter value such as the text "true" matches
  // neither merged nor unmerged records.
  return *merged == Json(is_merged);
}

bool validate_draft_status(const Json& raw_data, const Json& filters) {
  const auto draft = filters.find("draft");
  if (draft == filters.end()) return true;
  const auto value = raw_data.find("draft");
  // Only an absent "draft" counts as false; a member that is present but null is compared as null
  // and does not match a false filter.
  return value == raw_data.end() ? *draft == Json(false) : *draft == *value;
}

bool validate_author(const Json& raw_data, const Json& filters) {
  const auto author = filters.find("author");
  if (author == filters.end()) return true;
  return lowered(*author, "The author filter") ==
         lowered(vaxo_core::member_or_null(raw_data, "author"), "A pull request's author");
}

bool validate_labels(const Json& raw_data, const Json& filters) {
  const auto wanted = filters.find("labels");
  if (wanted == filters.end()) return true;
  if (!wanted->is_array()) throw std::invalid_argument("The labels filter must be a list");
  std::vector<std::string> labels;
  if (const Json& own = vaxo_core::member_or_null(raw_data, "labels"); own.is_array()) {
    labels.reserve(own.size());
    // All of the record's labels are read before any requested one, so an unreadable label here
    // throws even if another label would have matched.
    for (const auto& label : own) labels.push_back(lowered(label, "A label"));
  }
  // The first match ends the loop. With ["bug", 7] requested, a record labelled "Bug" passes
  // without 7 being read, while one labelled "docs" throws at 7.
  for (const auto& label : *wanted) {
    const std::string text = lowered(label, "A label");
    for (const auto& own : labels) {
      if (own == text) return true;
    }
  }
  return false;
}

bool validate_date(const Json& raw_data, const Json& filters) {
  if (!filters.contains("since") && !filters.contains("until")) return true;
  std::optional<PrDateFilters> bounds;
  std::string bounds_error;
  try {
    bounds = _prepare_date_filters(filters);
  } catch (const std::exception& error) {
    // Kept as text so that date_within can raise it in its own order, after reading the record's
    // date.
    bounds_error = error.what();
  }
  std::optional<std::string> filters_text;
  return date_within(raw_data, filters, merged_filter_on(filters), bounds, bounds_error, filters_text);
}

// Malformed labels or bounds are noted in members and not thrown here, because an earlier check
// may reject a record before validate_labels or validate_date would have looked at them.
PullRequestFilter::PullRequestFilter(const Json& filters) : filters_(filters) {
  any_ = !filters.is_null() && !filters.empty();
  if (!any_) return;
  if (const auto wanted = filters.find("labels"); wanted != filters.end()) {
    labels_on_ = true;
    labels_listed_ = wanted->is_array();
    if (labels_listed_) {
      labels_.reserve(wanted->size());
      for (const auto& label : *wanted) {
        if (!label.is_null() && !label.is_string()) {
          // Labels after the unreadable one can be dropped, since a record that matches none
          // before it throws there: ["bug", 7, "docs"] keeps only "bug".
          unreadable_label_ = true;
          break;
        }
        labels_.insert(lowered(label, "A label"));
      }
    }
  }
  date_on_ = filters.contains("since") || filters.contains("until");
  if (date_on_) {
    merged_ = merged_filter_on(filters);
    try {
      bounds_ = _prepare_date_filters(filters);
    } catch (const std::exception& error) {
      bounds_error_ = error.what();
    }
  }
}

bool PullRequestFilter::passes(const Json& pr) const {
  if (!any_) return true;
  return validate_merged_status(pr, filters_) && validate_draft_status(pr, filters_) && validate_author(pr, filters_) &&
         labels_pass(pr) && date_passes(pr);
}

// As validate_labels: the record's own labels are read first, then a requested label that
// matches ends the test before any later one is read.
bool PullRequestFilter::labels_pass(const Json& pr) const {
  if (!labels_on_) return true;
  if (!labels_listed_) throw std::invalid_argument("The labels filter must be a list");
  bool found = false;
  if (const Json& own = vaxo_core::member_or_null(pr, "labels"); own.is_array()) {
    // The loop goes on after a match because an unreadable label later in the record must still
    // throw, as it does in validate_labels.
    for (const auto& label : own) {
      if (labels_.count(lowered(label, "A label")) != 0) found = true;
    }
  }
  if (found) return true;
  // Reached only when no label before the unreadable one matched, which is where validate_labels
  // would have thrown.
  if (unreadable_label_) throw std::invalid_argument("A label must be text");
  return false;
}

// Although const, this may fill filters_text_ through date_within without a lock, so concurrent
// calls on one object need outside synchronisation.
bool PullRequestFilter::date_passes(const Json& pr) const {
  if (!date_on_) return true;
  return date_within(pr, filters_, merged_, bounds_, bounds_error_, filters_text_);
}

vaxo_core::DateTime read_search_day(const Json& day) {
  using namespace std::chrono_literals;
  if (!day.is_string()) throw std::invalid_argument("A search date must be a \"YYYY-MM-DD\" text");
  auto value = vaxo_core::strptime(day.get_ref<const std::string&>(), GITHUB_DATE_FORMAT);
  // Marks the day as UTC; without an offset, earlier_than would refuse to compare it with zoned
  // GitHub times.
  value.offset = 0s;
  return value;
}

PrDateFilters _prepare_date_filters(const Json& filters) {
  using namespace std::chrono_literals;
  PrDateFilters date_filters;
  if (const auto since = filters.find("since"); since != filters.end()) date_filters.since_date = read_search_day(*since);
  if (const auto until = filters.find("until"); until != filters.end()) {
    auto last = read_search_day(*until);
    // Moves the bound to the day's last second, so until "2024-03-31" still admits a record from
    // 18:00 that day. The zero offset set by read_search_day is kept.
    last.wall = std::chrono::floor<std::chrono::days>(last.wall) + 23h + 59min + 59s;
    date_filters.until_date = last;
  }
  return date_filters;
}

std::optional<vaxo_core::DateTime> _parse_github_datetime(const Json& date_str) {
  using namespace std::chrono_literals;
  if (date_str.is_null()) return std::nullopt;
  if (!date_str.is_string()) throw std::invalid_argument("A GitHub date-time must be text");
  std::string text = date_str.get<std::string>();
  if (text.empty()) return std::nullopt;
  // "2024-03-05T10:00:00Z" becomes "2024-03-05T10:00:00+00:00": one character turns into six,
  // hence the five extra bytes reserved.
  if (text.back() == 'Z') {
    std::string replaced;
    replaced.reserve(text.size() + 5);
    for (char c : text) {
      if (c == 'Z') {
        replaced += "+00:00";
      } else {
        replaced += c;
      }
    }
    text = std::move(replaced);
  }
  if (auto iso = vaxo_core::try_parse_iso8601(text)) return iso;
  if (auto zoned = vaxo_core::try_strptime(text, "%Y-%m-%dT%H:%M:%S%z")) return zoned;
  // The last attempt uses the throwing parser to get an error text for the log. When date_within
  // is the caller, an unreadable date therefore logs two warnings, this one and its own.
  try {
    auto plain = vaxo_core::strptime(text, "%Y-%m-%dT%H:%M:%S");
    plain.offset = 0s;
    return plain;
  } catch (const std::exception& error) {
    filters_logger()->warn("Failed to parse GitHub datetime: {}. Error: {}", text, error.what());
    return std::nullopt;
  }
}

}  // namespace vaxo_server_plugins::github::tasks::search_pull_requests_task
