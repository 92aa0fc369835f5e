#pragma once
// Response filter records: the six filter kinds that a caller sends in `response_filters`, the
// tagged union of them and `CustomFieldFilter`, whose JSON form is the held filter itself.
//
// All of them are records of the data-model facility (validation from JSON, dump, JSON Schema).
// Their matching rules live in matcher.cpp; applying a list of them to answer data lives in
// filter.h.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::common::filter {

using Json = vaxo_model::Json;

// Module summary.
inline constexpr std::string_view kModuleDescription = "Custom field filter for items with field values.";

enum class FilterType { DATE_RANGE, STRING, STRING_LIST, NUMBER, NUMBER_LIST, NUMBER_RANGE };

VAXO_ENUM(FilterType, "Filter type enum for discriminated union.", {FilterType::DATE_RANGE, "date_range"},
          {FilterType::STRING, "string"}, {FilterType::STRING_LIST, "string_list"}, {FilterType::NUMBER, "number"},
          {FilterType::NUMBER_LIST, "number_list"}, {FilterType::NUMBER_RANGE, "number_range"});

// The text value of a member, as it stands in JSON ("date_range", "string", ...).
std::string_view filter_type_value(FilterType type) noexcept;
// The member whose text value is `value` (exact, case-sensitive), or none.
std::optional<FilterType> filter_type_from_value(std::string_view value) noexcept;

// Bounds of a dot path a caller sends (a field name, a root, a response field): longer paths
// name nothing real data holds and would only cost memory and stack to follow.
inline constexpr std::size_t kMaxDotPathLength = 2048;
inline constexpr std::size_t kMaxDotPathSegments = 128;
// Bounds of one request's lists: at most 256 response fields and 256 response filters, and
// 64 KiB of path text in each list (the fields' paths; the filters' field names and roots), so
// that the work of narrowing an answer stays small whatever the body holds.
inline constexpr std::size_t kMaxResponseFields = 256;
inline constexpr std::size_t kMaxResponseFilters = 256;
inline constexpr std::size_t kMaxPathTextBytes = 64 * 1024;
// Throws vaxo_model::ValueError when `path` is longer or has more segments than the bounds.
void check_dot_path(std::string_view path);
// Throw vaxo_model::ValueError when a list passes the bounds above.
void check_response_fields_list(const std::vector<std::string>& paths);
struct CustomFieldFilter;
void check_response_filters_list(const std::vector<CustomFieldFilter>& filters);
void check_dot_path_field(std::string& path);
void check_optional_dot_path_field(std::optional<std::string>& path);

// ---- The abstract base of all kinds (never built by itself, no member of the union) ----

inline constexpr const char* kBaseCustomFieldFilterDescription =
    "Base class for all custom field filters.\n"
    "\n"
    "Filters work with direct object structure, accessing fields by name.\n"
    "Supports nested fields using dot notation (e.g., \"creator.age\").\n"
    "\n"
    "Note:\n"
    "    Field names are case-sensitive for optimal performance.\n"
    "    Use exact field names as they appear in the data.";

struct BaseCustomFieldFilter : vaxo_model::Record {
  std::string field_name;
  std::optional<std::string> root;

  VAXO_RECORD_DECL(BaseCustomFieldFilter, vaxo_model::Record, kBaseCustomFieldFilterDescription,
              VAXO_FIELD(field_name,
                         "Name of the field (case-sensitive). Supports dot notation for nested fields (e.g., "
                         "'creator.age')")
                  .validator(&check_dot_path_field),
              VAXO_FIELD(root,
                         "Optional root path to array. If set, array elements are filtered before applying filter "
                         "to item.")
                  .validator(&check_optional_dot_path_field));
};

// ---- The six kinds. Field order: field_name, root, type, then the kind's own fields. ----

struct DateRangeFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::DATE_RANGE;
  vaxo_model::EnumLiteral<kType> type;
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;

  bool apply(const Json& item) const;

  VAXO_RECORD_DECL(DateRangeFilter, BaseCustomFieldFilter,
              "Filter items by a date range.\n"
              "\n"
              "Args:\n"
              "    from_date: Start date of the range\n"
              "    to_date: End date of the range",
              VAXO_FIELD(type), VAXO_FIELD(from_date, "Start date of the range"),
              VAXO_FIELD(to_date, "End date of the range"));
};

struct StringFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::STRING;
  vaxo_model::EnumLiteral<kType> type;
  std::string value;
  std::optional<bool> ignore_case = true;

  bool apply(const Json& item) const;

  VAXO_RECORD_DECL(StringFilter, BaseCustomFieldFilter, "Filter items by string value.", VAXO_FIELD(type),
              VAXO_FIELD(value, "Value to filter by"),
              VAXO_FIELD(ignore_case, "Ignore case when filtering").default_value(true));
};

struct StringListFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::STRING_LIST;
  vaxo_model::EnumLiteral<kType> type;
  std::vector<std::string> values;
  std::optional<bool> ignore_case = true;

  bool apply(const Json& item) const;

  VAXO_RECORD_DECL(StringListFilter, BaseCustomFieldFilter, "Filter items by a list of string values.", VAXO_FIELD(type),
              VAXO_FIELD(values, "List of values to filter by").default_value({}),
              VAXO_FIELD(ignore_case, "Ignore case when filtering").default_value(true));
};

struct NumberFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::NUMBER;
  vaxo_model::EnumLiteral<kType> type;
  double value = 0.0;

  bool apply(const Json& item) const;

  VAXO_RECORD_DECL(NumberFilter, BaseCustomFieldFilter,
              "Filter items by a number.\n"
              "\n"
              "Args:\n"
              "    value: Value to filter by",
              VAXO_FIELD(type), VAXO_FIELD(value, "Value to filter by"));
};

struct NumberListFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::NUMBER_LIST;
  vaxo_model::EnumLiteral<kType> type;
  std::vector<double> values;

  bool apply(const Json& item) const;

  VAXO_RECORD_DECL(NumberListFilter, BaseCustomFieldFilter,
              "Filter items by a list of numbers.\n"
              "\n"
              "Args:\n"
              "    values: List of values to filter by",
              VAXO_FIELD(type), VAXO_FIELD(values, "List of values to filter by").default_value({}));
};

struct NumberRangeFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::NUMBER_RANGE;
  vaxo_model::EnumLiteral<kType> type;
  std::optional<double> from_value;
  std::optional<double> to_value;

  bool apply(const Json& item) const;

  VAXO_RECORD_DECL(NumberRangeFilter, BaseCustomFieldFilter,
              "Filter items by a number range. If none of the value is provided, will always return True.\n"
              "\n"
              "Args:\n"
              "    from_value: Start value of the range. If not provided, will ignore the lower bound.\n"
              "    to_value: End value of the range. If not provided, will ignore the upper bound.",
              VAXO_FIELD(type),
              VAXO_FIELD(from_value, "Start value of the range. If not provided, will ignore the lower bound."),
              VAXO_FIELD(to_value, "End value of the range. If not provided, will ignore the upper bound."));
};

// The tagged union, discriminated by "type", in this member order.
using FilterUnion = vaxo_model::TaggedUnion<"type", DateRangeFilter, StringFilter, StringListFilter, NumberFilter,
                                            NumberListFilter, NumberRangeFilter>;

inline constexpr const char* kCustomFieldFilterDescription =
    "Root model for all filter types that uses discriminated union.\n"
    "\n"
    "This class uses the 'type' field to determine which filter to instantiate.\n"
    "Example usage in a request:\n"
    "\n"
    "```json\n"
    "{\n"
    "  \"filters\": [\n"
    "    {\n"
    "      \"type\": \"date_range\",\n"
    "      \"field_name\": \"due_date\",\n"
    "      \"from_date\": \"2023-01-01T00:00:00Z\",\n"
    "      \"to_date\": \"2023-12-31T23:59:59Z\"\n"
    "    },\n"
    "    {\n"
    "      \"type\": \"string_list\",\n"
    "      \"field_name\": \"status\",\n"
    "      \"values\": [\"open\", \"in progress\"]\n"
    "    }\n"
    "  ]\n"
    "}\n"
    "```";
inline constexpr std::string_view kApplyDescription = "Apply the filter to the item dictionary.";
inline constexpr std::string_view kFieldNameAccessorDescription = "Get the field name.";
inline constexpr std::string_view kRootPathAccessorDescription = "Get the root path for array filtering.";

// One response filter: its whole value is the held filter (`root`), and its JSON form is the
// held filter's object with no wrapping property. The operations only delegate.
struct CustomFieldFilter {
  FilterUnion root;

  bool apply(const Json& item) const;
  const std::string& field_name() const noexcept;
  const std::optional<std::string>& root_path() const noexcept;
  FilterType type() const noexcept;

  // Validation through the data-model facility (throws vaxo_model::ValidationError).
  static CustomFieldFilter from_json(const Json& value) { return vaxo_model::parse<CustomFieldFilter>(value); }
  Json to_json() const { return vaxo_model::dump(*this); }

  VAXO_ROOT_RECORD_DECL(CustomFieldFilter, root, kCustomFieldFilterDescription);
};

// Validates a JSON array of filter objects (the form of `response_filters`); throws
// vaxo_model::ValidationError.
inline std::vector<CustomFieldFilter> filters_from_json(const Json& value) {
  return vaxo_model::parse<std::vector<CustomFieldFilter>>(value);
}

}  // namespace vaxo_server_plugins::common::filter
