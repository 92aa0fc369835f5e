#include "vaxo_server_plugins/pelora/constants.h"

#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::pelora {

std::string required_setting(const vaxo_core::ConfigService& config, const char* key) {
  std::string value = config.get_string(key);
  if (value.empty()) throw vaxo_core::ServiceUnavailableError(std::string(key) + " is not set");
  return value;
}

std::string pelora_base_url(const vaxo_core::ConfigService& config) { return required_setting(config, kBaseUrlSetting); }

std::string pelora_authorization_url(const vaxo_core::ConfigService& config) {
  return required_setting(config, kAuthorizationUrlSetting);
}

std::string pelora_api_version(const vaxo_core::ConfigService& config) {
  return config.get_string(kApiVersionSetting, kDefaultApiVersion);
}

}  // namespace vaxo_server_plugins::pelora
