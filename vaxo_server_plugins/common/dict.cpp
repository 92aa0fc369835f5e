#include "vaxo_server_plugins/common/dict.h"

#include "vaxo_json/object_builder.h"

namespace vaxo_server_plugins::common {

vaxo_core::Json combine_dict_recursive(const vaxo_core::Json& dict1, const vaxo_core::Json& dict2) {
  if (!dict2.is_object()) return dict1.is_object() ? dict1 : vaxo_core::Json::object();
  // dict2's keys are found among dict1's through the key index: both may hold many.
  vaxo_json::ObjectBuilder result(dict1.is_object() ? vaxo_core::Json(dict1) : vaxo_core::Json::object(), dict2.size());
  for (auto it = dict2.begin(); it != dict2.end(); ++it) {
    vaxo_core::Json* found = result.find(it.key());
    if (found == nullptr) {
      result.set(it.key(), it.value());
    } else if (found->is_object() && it.value().is_object()) {
      *found = combine_dict_recursive(*found, it.value());
    }
  }
  return result.take();
}

}  // namespace vaxo_server_plugins::common
