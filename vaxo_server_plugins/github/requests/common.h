#pragma once
// Common request models for GitHub API interactions: the cursor-paged base record, the shared
// paging descriptions, fixed-text field types, and the date checks that request records run in
// their validate_after hook.
//
// Records of this folder (one header per route group): repositories, collaborators, releases,
// commits, issue, pull_requests, projects, statistics. Keys are the field names; an optional
// field given as an explicit null holds null (its default only fills a missing key).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_core/datetime.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::github::requests {

using vaxo_model::Json;
using StringList = std::vector<std::string>;

// "<first_piece><MAXIMUM_ITEM_PER_PAGE>).", e.g. "The number of results per page (max 100).".
std::string max_per_page_description(std::string_view first_piece);
// "The number of results per page (max 100)." (the usual `per_page` description).
const std::string& per_page_description();

// Descriptions shared by the search records: `repositories` (with the literal placeholder
// "{DEFAULT_OWNER}"), the issue and pull-request searches' `callback_urls`, and `waiting`.
extern const char* const kSearchRepositoriesDescription;
extern const char* const kSearchCallbackUrlsDescription;
extern const char* const kWaitingDescription;

// Field validator of the searches' `callback_urls`: every URL must be an absolute http or https
// URL (utils::validate_callback_url; vaxo_model::ValueError otherwise, answered 422). Null and
// an empty list pass.
void validate_callback_urls_field(std::optional<StringList>& urls);

// One of a fixed list of texts, held as the text itself (a JSON string matched exactly).
template <vaxo_model::FixedString... Values>
struct TextChoice {
  std::string value;
  static const std::vector<std::string>& values() {
    static const std::vector<std::string> all{std::string(Values.view())...};
    return all;
  }
  friend bool operator==(const TextChoice&, const TextChoice&) = default;
};

// Request model for listing items with pagination (by cursor).
struct GithubCursorListRequest : handler::BaseRequestModel {
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::string> cursor;
  std::optional<bool> from_last = false;

  VAXO_RECORD_DECL(GithubCursorListRequest, handler::BaseRequestModel, "Request model for listing items with pagination.",
              VAXO_FIELD(per_page, per_page_description())
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(cursor, "Returns the next page of items."),
              VAXO_FIELD(from_last, "Used to paginate in reverse.").default_value(false));
};

// The date-time an ISO 8601 text denotes (vaxo_core::parse_iso8601_full's forms), or none for
// null or the empty text. Throws vaxo_model::ValueError "Date must be in ISO 8601 format".
std::optional<vaxo_core::DateTime> validate_date_format(const std::optional<std::string>& date);

// A record's date field by name, for the checks below.
struct NamedDate {
  std::string_view name;
  const std::optional<std::string>& value;
};

// validate_date_format on each value in order; at the first bad one throws
// vaxo_model::ValueError "Invalid date format for <name>: Date must be in ISO 8601 format".
// Values stay as sent.
void validate_fields_datetime_iso_8601(std::initializer_list<NamedDate> fields);

// The searches' day check: each value that is neither null nor empty must read as
// GITHUB_DATE_FORMAT ("%Y-%m-%d"); at the first that does not, throws vaxo_model::ValueError
// "Invalid date format for <name>: <the date reader's message>".
void validate_fields_github_date(std::initializer_list<NamedDate> fields);

}  // namespace vaxo_server_plugins::github::requests

namespace vaxo_model {

template <FixedString... Values>
struct CustomCodec<vaxo_server_plugins::github::requests::TextChoice<Values...>> {
  using Choice = vaxo_server_plugins::github::requests::TextChoice<Values...>;
  static constexpr const char* name = "Literal";
  static Json schema() { return {{"enum", Choice::values()}, {"type", "string"}}; }
  static bool parse(const Json& in, Choice& out, ParseContext& ctx) {
    std::size_t index = 0;
    if (!detail::parse_choice(in, Choice::values(), false, index, ctx)) return false;
    out.value = Choice::values()[index];
    return true;
  }
  static Json dump(const Choice& v) { return v.value; }
};

}  // namespace vaxo_model
