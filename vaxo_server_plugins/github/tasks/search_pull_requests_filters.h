#pragma once
// The filters of the pull-request search, applied by the merge job to each cacheable record:
// merged or not, draft or not, author, labels and a day range ("since"/"until" as "YYYY-MM-DD"),
// each on when its key is in the filters map whatever its value ("merged" false and "draft"
// false filter too), and the date helpers they use.
//
//   Json filters = {{"merged", true}, {"since", "2024-03-01"}, {"author", "Octo-Cat"}};
//   if (_is_pr_valid(record, filters)) ...
//
// Author and labels compare lower-cased whole texts; a null author or label compares as "".
// With "merged" true the range applies to "merged_at", else to "created_at"; both bounds are
// inclusive (since from 00:00:00 UTC, until to 23:59:59 UTC).
#include <optional>
#include <string>
#include <unordered_set>

#include "vaxo_core/datetime.h"
#include "vaxo_core/json.h"
#include "vaxo_json/key_index.h"

namespace vaxo_server_plugins::github::tasks::search_pull_requests_task {

using vaxo_core::Json;

// Whether a record passes every filter: true for a null or empty map; otherwise merged, draft,
// author, labels and date in this order, the first failing one ending the test. Throws what the
// predicates throw.
bool _is_pr_valid(const Json& pr, const Json& filters = Json());

// "merged": whether the record's "merged_at" is set exactly when the filter's value is true.
bool validate_merged_status(const Json& raw_data, const Json& filters);
// "draft": whether the record's "draft" (false when absent) equals the filter's value.
bool validate_draft_status(const Json& raw_data, const Json& filters);
// "author": whether the lower-cased author equals the lower-cased filter. Throws
// std::invalid_argument when the filter, or the record's author, is neither text nor null.
bool validate_author(const Json& raw_data, const Json& filters);
// "labels": whether any requested label equals one of the record's labels, lower-cased; an empty
// list matches nothing. Throws std::invalid_argument when the filter is no list or a label is
// neither text nor null.
bool validate_labels(const Json& raw_data, const Json& filters);
// "since"/"until": whether the record's date lies within the bounds. Never throws: a date that
// cannot be read ("Date parsing failed. ..."), a bound that cannot be read or a date without
// zone ("Unexpected error in date validation: ...") fails the record with a warning.
bool validate_date(const Json& raw_data, const Json& filters);

struct PrDateFilters {
  std::optional<vaxo_core::DateTime> since_date;  // that day at 00:00:00 UTC
  std::optional<vaxo_core::DateTime> until_date;  // that day at 23:59:59 UTC
};
// The bounds of "since" and "until" when the filters hold them. Throws std::invalid_argument for
// a value that is no "YYYY-MM-DD" text.
PrDateFilters _prepare_date_filters(const Json& filters);

// The filters of one search read once for all its records: passes(pr) is _is_pr_valid(pr,
// filters) (the same outcome, the same throws and warnings), with the requested labels
// lower-cased and the date bounds read once, so a record costs what its own members cost
// whatever the number of requested labels. `filters` must outlive the object.
class PullRequestFilter {
 public:
  explicit PullRequestFilter(const Json& filters);
  bool passes(const Json& pr) const;

 private:
  bool labels_pass(const Json& pr) const;
  bool date_passes(const Json& pr) const;

  const Json& filters_;
  bool any_ = false;
  bool labels_on_ = false;
  bool labels_listed_ = false;
  std::unordered_set<std::string, vaxo_json::KeyedTextHash> labels_;  // the requested labels before an unreadable one
  bool unreadable_label_ = false;           // one of them is neither text nor null
  bool date_on_ = false;
  bool merged_ = false;
  std::optional<PrDateFilters> bounds_;  // none when they cannot be read
  std::string bounds_error_;
  mutable std::optional<std::string> filters_text_;  // written once, for the warnings
};

// That day at 00:00:00 UTC of a "YYYY-MM-DD" text. Throws std::invalid_argument for any other
// value.
vaxo_core::DateTime read_search_day(const Json& day);

// A GitHub date-time text read as ISO 8601 ("Z" taken as "+00:00"), else as
// "%Y-%m-%dT%H:%M:%S%z", else as "%Y-%m-%dT%H:%M:%S" in UTC. A text without offset that ISO
// 8601 accepts comes back without zone. None for null or "", and for a text nothing reads (with
// the warning "Failed to parse GitHub datetime: <text>. Error: <error>"). Throws
// std::invalid_argument for a value that is neither text nor null.
std::optional<vaxo_core::DateTime> _parse_github_datetime(const Json& date_str);

// Whether `a` is earlier than `b`. Throws std::invalid_argument when one has a zone and the
// other has none.
bool earlier_than(const vaxo_core::DateTime& a, const vaxo_core::DateTime& b);

}  // namespace vaxo_server_plugins::github::tasks::search_pull_requests_task
