#pragma once
// Response filter records: the six filter kinds that a caller sends in `response_filters`, the
// tagged union of them and `CustomFieldFilter`, whose JSON form is the held filter itself.
//
// The records are plain data. Their JSON parsing lives in parse.cpp; their matching rules live
// in matcher.cpp; applying a list of them to answer data lives in filter.h.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vaxo_server_plugins::common::filter {

using Json = nlohmann::ordered_json;

// Module summary.
inline constexpr std::string_view kModuleDescription = "Custom field filter for items with field values.";

enum class FilterType { DATE_RANGE, STRING, STRING_LIST, NUMBER, NUMBER_LIST, NUMBER_RANGE };

inline constexpr std::string_view kFilterTypeDescription = "Filter type enum for discriminated union.";

// The text value of a member, as it stands in JSON ("date_range", "string", ...).
std::string_view filter_type_value(FilterType type) noexcept;
// The member whose text value is `value` (exact, case-sensitive), or none.
std::optional<FilterType> filter_type_from_value(std::string_view value) noexcept;

// ---- Descriptions shared by all kinds (the abstract base record) ----

inline constexpr std::string_view kBaseCustomFieldFilterDescription =
    "Base class for all custom field filters.\n"
    "\n"
    "Filters work with direct object structure, accessing fields by name.\n"
    "Supports nested fields using dot notation (e.g., \"creator.age\").\n"
    "\n"
    "Note:\n"
    "    Field names are case-sensitive for optimal performance.\n"
    "    Use exact field names as they appear in the data.";
inline constexpr std::string_view kFieldNameDescription =
    "Name of the field (case-sensitive). Supports dot notation for nested fields (e.g., 'creator.age')";
inline constexpr std::string_view kRootDescription =
    "Optional root path to array. If set, array elements are filtered before applying filter to item.";

// ---- The six kinds. Field order: field_name, root, type, then the kind's own fields. ----

inline constexpr std::string_view kDateRangeFilterDescription =
    "Filter items by a date range.\n"
    "\n"
    "Args:\n"
    "    from_date: Start date of the range\n"
    "    to_date: End date of the range";
inline constexpr std::string_view kFromDateDescription = "Start date of the range";
inline constexpr std::string_view kToDateDescription = "End date of the range";

struct DateRangeFilter {
  static constexpr FilterType kType = FilterType::DATE_RANGE;
  std::string field_name;
  std::optional<std::string> root;
  FilterType type = kType;
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;

  bool apply(const Json& item) const;
  static DateRangeFilter from_json(const Json& value);
  Json to_json() const;
};

inline constexpr std::string_view kStringFilterDescription = "Filter items by string value.";
inline constexpr std::string_view kValueDescription = "Value to filter by";
inline constexpr std::string_view kIgnoreCaseDescription = "Ignore case when filtering";

struct StringFilter {
  static constexpr FilterType kType = FilterType::STRING;
  std::string field_name;
  std::optional<std::string> root;
  FilterType type = kType;
  std::string value;
  std::optional<bool> ignore_case = true;

  bool apply(const Json& item) const;
  static StringFilter from_json(const Json& value);
  Json to_json() const;
};

inline constexpr std::string_view kStringListFilterDescription = "Filter items by a list of string values.";
inline constexpr std::string_view kValuesDescription = "List of values to filter by";

struct StringListFilter {
  static constexpr FilterType kType = FilterType::STRING_LIST;
  std::string field_name;
  std::optional<std::string> root;
  FilterType type = kType;
  std::vector<std::string> values;
  std::optional<bool> ignore_case = true;

  bool apply(const Json& item) const;
  static StringListFilter from_json(const Json& value);
  Json to_json() const;
};

inline constexpr std::string_view kNumberFilterDescription =
    "Filter items by a number.\n"
    "\n"
    "Args:\n"
    "    value: Value to filter by";

struct NumberFilter {
  static constexpr FilterType kType = FilterType::NUMBER;
  std::string field_name;
  std::optional<std::string> root;
  FilterType type = kType;
  double value = 0.0;

  bool apply(const Json& item) const;
  static NumberFilter from_json(const Json& value);
  Json to_json() const;
};

inline constexpr std::string_view kNumberListFilterDescription =
    "Filter items by a list of numbers.\n"
    "\n"
    "Args:\n"
    "    values: List of values to filter by";

struct NumberListFilter {
  static constexpr FilterType kType = FilterType::NUMBER_LIST;
  std::string field_name;
  std::optional<std::string> root;
  FilterType type = kType;
  std::vector<double> values;

  bool apply(const Json& item) const;
  static NumberListFilter from_json(const Json& value);
  Json to_json() const;
};

inline constexpr std::string_view kNumberRangeFilterDescription =
    "Filter items by a number range. If none of the value is provided, will always return True.\n"
    "\n"
    "Args:\n"
    "    from_value: Start value of the range. If not provided, will ignore the lower bound.\n"
    "    to_value: End value of the range. If not provided, will ignore the upper bound.";
inline constexpr std::string_view kFromValueDescription =
    "Start value of the range. If not provided, will ignore the lower bound.";
inline constexpr std::string_view kToValueDescription =
    "End value of the range. If not provided, will ignore the upper bound.";

struct NumberRangeFilter {
  static constexpr FilterType kType = FilterType::NUMBER_RANGE;
  std::string field_name;
  std::optional<std::string> root;
  FilterType type = kType;
  std::optional<double> from_value;
  std::optional<double> to_value;

  bool apply(const Json& item) const;
  static NumberRangeFilter from_json(const Json& value);
  Json to_json() const;
};

// The tagged union, discriminated by "type", in this member order.
using FilterUnion = std::variant<DateRangeFilter, StringFilter, StringListFilter, NumberFilter,
                                 NumberListFilter, NumberRangeFilter>;

inline constexpr std::string_view kCustomFieldFilterDescription =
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

  // Chooses the kind by the exact text of "type", then validates the object as that kind.
  static CustomFieldFilter from_json(const Json& value);
  Json to_json() const;
};

// Validates a JSON array of filter objects (the form of `response_filters`).
std::vector<CustomFieldFilter> filters_from_json(const Json& value);

}  // namespace vaxo_server_plugins::common::filter
