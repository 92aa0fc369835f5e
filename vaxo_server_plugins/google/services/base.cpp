#include "vaxo_server_plugins/google/services/base.h"

#include <chrono>

#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/constants.h"

namespace vaxo_server_plugins::google::services {

namespace {

GoogleApiClient make_client(const auth::GoogleCredentials& credentials, std::string_view name,
                            std::string_view version) {
  auto credential = credentials.get_credentials();
  const GoogleSettings settings =
      credentials.config() ? GoogleSettings::from_config(*credentials.config()) : GoogleSettings{};
  return GoogleApiClient(std::move(credential), google_api_base_url(settings, name, version),
                         std::chrono::duration_cast<std::chrono::milliseconds>(settings.api_timeout));
}

}  // namespace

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
    : service(make_client(credentials, name, version)) {}

}  // namespace vaxo_server_plugins::google::services
