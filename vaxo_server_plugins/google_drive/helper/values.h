#pragma once
// How the file operations write record fields into Drive parameter maps.
#include <optional>
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_model/codec.h"

namespace vaxo_server_plugins::google_drive::helper::detail {

// An optional field as a parameter value: null when absent (dropped before the call).
template <class T>
vaxo_core::Json param(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_enum_v<T>) {
    return std::string(vaxo_model::enum_text(*value));
  } else {
    return *value;
  }
}

// Whether a text field is given: present and not empty.
inline bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace vaxo_server_plugins::google_drive::helper::detail
