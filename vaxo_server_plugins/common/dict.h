#pragma once
// Merge of two JSON maps in which the first map wins.
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::common {

// A new map: `dict1`'s entries in their order, then the keys only `dict2` has, in its order.
// Where both hold maps under a key, they are merged by the same rule; otherwise `dict1`'s
// value stays. Neither argument is changed.
vaxo_core::Json combine_dict_recursive(const vaxo_core::Json& dict1, const vaxo_core::Json& dict2);

}  // namespace vaxo_server_plugins::common
