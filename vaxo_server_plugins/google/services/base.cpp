#include "vaxo_server_plugins/google/services/base.h"

namespace vaxo_server_plugins::google::services {

vaxo_core::Json filter_none_params(const vaxo_core::Json& params) {
  vaxo_core::Json out = vaxo_core::Json::object();
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (!it.value().is_null()) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace vaxo_server_plugins::google::services
