#include "vaxo_server_plugins/pelora/constants.h"

#include "vaxo_core/exceptions.h"
#include "vaxo_http/client.h"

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

std::string without_client_secret(std::string text, const vaxo_core::ConfigService& config) {
  const std::string id = config.get_string(kClientIdSetting);
  const std::string secret = config.get_string(kClientSecretSetting);
  if (secret.empty()) return text;
  // The Basic value first: its base64 text never holds the secret itself.
  const std::string basic = vaxo_http::basic_auth(id, secret).substr(6);  // without "Basic "
  for (const std::string* hidden : {&basic, &secret}) {
    for (auto at = text.find(*hidden); at != std::string::npos; at = text.find(*hidden, at + 3))
      text.replace(at, hidden->size(), "***");
  }
  return text;
}

}  // namespace vaxo_server_plugins::pelora
