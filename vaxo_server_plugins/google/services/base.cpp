#include "vaxo_server_plugins/google/services/base.h"

#include "vaxo_server_plugins/google/auth/auth.h"

namespace vaxo_server_plugins::google::services {

vaxo_core::Json filter_none_params(const vaxo_core::Json& params) {
  vaxo_core::Json out = vaxo_core::Json::object();
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (!it.value().is_null()) out[it.key()] = it.value();
  }
  return out;
}

GoogleServiceBase::GoogleServiceBase(const auth::GoogleCredentials& credentials, std::string_view name,
                                     std::string_view version)
    : service(build_google_api_client(name, version, credentials)) {}

}  // namespace vaxo_server_plugins::google::services
