// Building the filter records from their JSON form, and writing them back.
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "vaxo_server_plugins/common/filter/dot_path.h"
#include "vaxo_server_plugins/common/filter/models.h"

namespace vaxo_server_plugins::common::filter {

namespace {

struct TypeName {
  FilterType type;
  std::string_view value;
};

constexpr std::array<TypeName, 6> kTypeNames{{
    {FilterType::DATE_RANGE, "date_range"},
    {FilterType::STRING, "string"},
    {FilterType::STRING_LIST, "string_list"},
    {FilterType::NUMBER, "number"},
    {FilterType::NUMBER_LIST, "number_list"},
    {FilterType::NUMBER_RANGE, "number_range"},
}};

[[noreturn]] void invalid(std::string_view loc, std::string_view message) {
  std::string text(loc);
  text += ": ";
  text += message;
  throw std::invalid_argument(text);
}

const Json* find(const Json& object, std::string_view key) {
  return find_member(object.get_ref<const Json::object_t&>(), key);
}

void require_object(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("Input should be a valid dictionary or object");
}

std::string required_text(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr) invalid(key, "Field required");
  if (!v->is_string()) invalid(key, "Input should be a valid string");
  return v->get<std::string>();
}

std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) invalid(key, "Input should be a valid string");
  return v->get<std::string>();
}

std::optional<bool> optional_bool(const Json& object, std::string_view key, std::optional<bool> fallback) {
  const Json* v = find(object, key);
  if (v == nullptr) return fallback;
  if (v->is_null()) return std::nullopt;
  if (!v->is_boolean()) invalid(key, "Input should be a valid boolean");
  return v->get<bool>();
}

// A JSON number (an integer too), or a text that reads wholly as a finite number.
bool read_number(const Json& v, double& out) {
  if (v.is_number_integer()) {
    out = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                 : static_cast<double>(v.get<std::int64_t>());
    return true;
  }
  if (v.is_number_float()) {
    out = v.get<double>();
    return true;
  }
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty() && std::isfinite(out);
  }
  return false;
}

double required_number(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr) invalid(key, "Field required");
  double out = 0;
  if (!read_number(*v, out)) invalid(key, "Input should be a valid number");
  return out;
}

std::optional<double> optional_number(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  double out = 0;
  if (!read_number(*v, out)) invalid(key, "Input should be a valid number");
  return out;
}

const Json* list_field(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v != nullptr && !v->is_array()) invalid(key, "Input should be a valid list");
  return v;
}

std::vector<std::string> text_list(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = list_field(object, key);
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& element = (*list)[i];
    if (!element.is_string()) invalid(std::string(key) + "." + std::to_string(i), "Input should be a valid string");
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::vector<double> number_list(const Json& object, std::string_view key) {
  std::vector<double> out;
  const Json* list = list_field(object, key);
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    double number = 0;
    if (!read_number((*list)[i], number)) {
      invalid(std::string(key) + "." + std::to_string(i), "Input should be a valid number");
    }
    out.push_back(number);
  }
  return out;
}

// The fields every kind shares; "type", when present, must be the kind's own tag.
template <typename Filter>
Filter base_fields(const Json& value) {
  require_object(value);
  if (const Json* tag = find(value, "type"); tag != nullptr) {
    const std::string_view expected = filter_type_value(Filter::kType);
    if (!tag->is_string() || tag->get_ref<const std::string&>() != expected) {
      invalid("type", "Input should be '" + std::string(expected) + "'");
    }
  }
  Filter filter;
  filter.field_name = required_text(value, "field_name");
  filter.root = optional_text(value, "root");
  return filter;
}

Json base_json(const std::string& field_name, const std::optional<std::string>& root, FilterType type) {
  Json out = Json::object();
  out["field_name"] = field_name;
  out["root"] = root ? Json(*root) : Json(nullptr);
  out["type"] = filter_type_value(type);
  return out;
}

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view filter_type_value(FilterType type) noexcept {
  for (const auto& name : kTypeNames) {
    if (name.type == type) return name.value;
  }
  return {};
}

std::optional<FilterType> filter_type_from_value(std::string_view value) noexcept {
  for (const auto& name : kTypeNames) {
    if (name.value == value) return name.type;
  }
  return std::nullopt;
}

DateRangeFilter DateRangeFilter::from_json(const Json& value) {
  auto filter = base_fields<DateRangeFilter>(value);
  filter.from_date = optional_text(value, "from_date");
  filter.to_date = optional_text(value, "to_date");
  return filter;
}

StringFilter StringFilter::from_json(const Json& value) {
  auto filter = base_fields<StringFilter>(value);
  filter.value = required_text(value, "value");
  filter.ignore_case = optional_bool(value, "ignore_case", true);
  return filter;
}

StringListFilter StringListFilter::from_json(const Json& value) {
  auto filter = base_fields<StringListFilter>(value);
  filter.values = text_list(value, "values");
  filter.ignore_case = optional_bool(value, "ignore_case", true);
  return filter;
}

NumberFilter NumberFilter::from_json(const Json& value) {
  auto filter = base_fields<NumberFilter>(value);
  filter.value = required_number(value, "value");
  return filter;
}

NumberListFilter NumberListFilter::from_json(const Json& value) {
  auto filter = base_fields<NumberListFilter>(value);
  filter.values = number_list(value, "values");
  return filter;
}

NumberRangeFilter NumberRangeFilter::from_json(const Json& value) {
  auto filter = base_fields<NumberRangeFilter>(value);
  filter.from_value = optional_number(value, "from_value");
  filter.to_value = optional_number(value, "to_value");
  return filter;
}

CustomFieldFilter CustomFieldFilter::from_json(const Json& value) {
  require_object(value);
  const Json* tag = find(value, "type");
  if (tag == nullptr || !tag->is_string()) {
    throw std::invalid_argument("Unable to extract tag using discriminator 'type'");
  }
  const auto type = filter_type_from_value(tag->get_ref<const std::string&>());
  if (!type) {
    throw std::invalid_argument("Input tag '" + tag->get<std::string>() +
                                "' found using 'type' does not match any of the expected tags: 'date_range', "
                                "'string', 'string_list', 'number', 'number_list', 'number_range'");
  }
  switch (*type) {
    case FilterType::DATE_RANGE:
      return {DateRangeFilter::from_json(value)};
    case FilterType::STRING:
      return {StringFilter::from_json(value)};
    case FilterType::STRING_LIST:
      return {StringListFilter::from_json(value)};
    case FilterType::NUMBER:
      return {NumberFilter::from_json(value)};
    case FilterType::NUMBER_LIST:
      return {NumberListFilter::from_json(value)};
    case FilterType::NUMBER_RANGE:
      return {NumberRangeFilter::from_json(value)};
  }
  throw std::invalid_argument("Unable to extract tag using discriminator 'type'");
}

std::vector<CustomFieldFilter> filters_from_json(const Json& value) {
  if (!value.is_array()) throw std::invalid_argument("Input should be a valid list");
  std::vector<CustomFieldFilter> filters;
  filters.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    try {
      filters.push_back(CustomFieldFilter::from_json(value[i]));
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument(std::to_string(i) + ": " + error.what());
    }
  }
  return filters;
}

Json DateRangeFilter::to_json() const {
  Json out = base_json(field_name, root, type);
  out["from_date"] = optional_json(from_date);
  out["to_date"] = optional_json(to_date);
  return out;
}

Json StringFilter::to_json() const {
  Json out = base_json(field_name, root, type);
  out["value"] = value;
  out["ignore_case"] = optional_json(ignore_case);
  return out;
}

Json StringListFilter::to_json() const {
  Json out = base_json(field_name, root, type);
  out["values"] = values;
  out["ignore_case"] = optional_json(ignore_case);
  return out;
}

Json NumberFilter::to_json() const {
  Json out = base_json(field_name, root, type);
  out["value"] = value;
  return out;
}

Json NumberListFilter::to_json() const {
  Json out = base_json(field_name, root, type);
  out["values"] = values;
  return out;
}

Json NumberRangeFilter::to_json() const {
  Json out = base_json(field_name, root, type);
  out["from_value"] = optional_json(from_value);
  out["to_value"] = optional_json(to_value);
  return out;
}

Json CustomFieldFilter::to_json() const {
  return std::visit([](const auto& filter) { return filter.to_json(); }, root);
}

}  // namespace vaxo_server_plugins::common::filter
