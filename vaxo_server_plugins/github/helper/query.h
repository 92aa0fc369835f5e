#pragma once
// Building the query and body maps sent to GitHub: entries in the order they are put, a value
// that is not given left out, "" and [] sent as they are.
//
//   Json params = Json::object();
//   put_if_set(params, "state", options.state);   // an enumeration goes as its text
//   put_if_set(params, "labels", options.labels);
#include <optional>
#include <string>
#include <type_traits>

#include "vaxo_core/json.h"
#include "vaxo_model/model.h"

namespace vaxo_server_plugins::github::helper {

// Puts `value` under `key` when it is given; an enumeration is written as its text.
template <class T>
void put_if_set(vaxo_core::Json& map, const char* key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_enum_v<T>) {
    map[key] = std::string(vaxo_model::enum_text(*value));
  } else {
    map[key] = *value;
  }
}

}  // namespace vaxo_server_plugins::github::helper
