#include <algorithm>
#include <array>
#include <string>

#include "vaxo_server_plugins/common/filter/models.h"

namespace vaxo_server_plugins::common::filter {

std::string_view filter_type_value(FilterType type) noexcept { return vaxo_model::enum_text(type); }

std::optional<FilterType> filter_type_from_value(std::string_view value) noexcept {
  return vaxo_model::enum_from_text<FilterType>(value);
}

void check_dot_path(std::string_view path) {
  if (path.size() > kMaxDotPathLength ||
      static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) >= kMaxDotPathSegments) {
    throw vaxo_model::ValueError("A field path may have at most " + std::to_string(kMaxDotPathLength) +
                                 " characters and " + std::to_string(kMaxDotPathSegments) + " segments");
  }
}

void check_dot_path_field(std::string& path) { check_dot_path(path); }

void check_response_fields_list(const std::vector<std::string>& paths) {
  std::size_t text = 0;
  for (const auto& path : paths) text += path.size();
  if (paths.size() > kMaxResponseFields || text > kMaxPathTextBytes) {
    throw vaxo_model::ValueError("At most " + std::to_string(kMaxResponseFields) + " response fields with " +
                                 std::to_string(kMaxPathTextBytes) + " characters of paths in all");
  }
  for (const auto& path : paths) check_dot_path(path);
}

void check_response_filters_list(const std::vector<CustomFieldFilter>& filters) {
  std::size_t text = 0;
  for (const auto& filter : filters) {
    text += filter.field_name().size();
    if (const auto& root = filter.root_path()) text += root->size();
  }
  if (filters.size() > kMaxResponseFilters || text > kMaxPathTextBytes) {
    throw vaxo_model::ValueError("At most " + std::to_string(kMaxResponseFilters) + " response filters with " +
                                 std::to_string(kMaxPathTextBytes) + " characters of field names and roots in all");
  }
}

void check_optional_dot_path_field(std::optional<std::string>& path) {
  if (path) check_dot_path(*path);
}

}  // namespace vaxo_server_plugins::common::filter
