#include <array>

#include "vaxo_server_plugins/common/filter/models.h"

namespace vaxo_server_plugins::common::filter {

std::string_view filter_type_value(FilterType type) noexcept { return vaxo_model::enum_text(type); }

std::optional<FilterType> filter_type_from_value(std::string_view value) noexcept {
  return vaxo_model::enum_from_text<FilterType>(value);
}

}  // namespace vaxo_server_plugins::common::filter
