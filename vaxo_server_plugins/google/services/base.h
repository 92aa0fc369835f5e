#pragma once
// Base of the Google API services, and the parameter maps of their calls.
#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google::services {

// A new map with the entries of `params` whose value is not null, in order. Only null is
// dropped (false, 0, "", [] and {} stay), one level deep: nested maps go in unchanged. A
// non-object `params` gives an empty map.
vaxo_core::Json filter_none_params(const vaxo_core::Json& params);

}  // namespace vaxo_server_plugins::google::services
