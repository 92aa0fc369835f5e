#include "vaxo_server_plugins/common/dict.h"

namespace vaxo_server_plugins::common {

vaxo_core::Json combine_dict_recursive(const vaxo_core::Json& dict1, const vaxo_core::Json& dict2) {
  vaxo_core::Json result = dict1.is_object() ? dict1 : vaxo_core::Json::object();
  if (!dict2.is_object()) return result;
  for (auto it = dict2.begin(); it != dict2.end(); ++it) {
    auto found = result.find(it.key());
    if (found == result.end()) {
      result[it.key()] = it.value();
    } else if (found->is_object() && it.value().is_object()) {
      *found = combine_dict_recursive(*found, it.value());
    }
  }
  return result;
}

}  // namespace vaxo_server_plugins::common
