/*
 * Gathers the Google settings into one GoogleSettings value and picks the base URL for a named API
 * from it. Nothing is kept between calls, so each from_config() reads the configuration service
 * anew.
 */
#include "vaxo_server_plugins/google/constants.h"

#include <stdexcept>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::google {
namespace {

// Asks with "" as the default and tests the result, so an unset and an empty setting both end at
// the fallback.
std::string address(const vaxo_core::ConfigService& config, const char* key, const char* fallback) {
  std::string value = config.get_string(key, "");
  if (value.empty()) return fallback;
  return value;
}

std::string base(const vaxo_core::ConfigService& config, const char* key, const char* fallback) {
  std::string value = address(config, key, fallback);
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

GoogleSettings GoogleSettings::from_config(const vaxo_core::ConfigService& config) {
  GoogleSettings settings;
  settings.client_id = config.get_string(kGoogleClientIdSetting, "");
  settings.client_secret = config.get_string(kGoogleClientSecretSetting, "");
  settings.auth_uri = address(config, kGoogleAuthUriSetting, kDefaultGoogleAuthUri);
  settings.token_uri = address(config, kGoogleTokenUriSetting, kDefaultGoogleTokenUri);
  settings.revoke_uri = address(config, kGoogleRevokeUriSetting, kDefaultGoogleRevokeUri);
  settings.oauth2_api_base_url = base(config, kGoogleOauth2ApiBaseUrlSetting, kDefaultGoogleOauth2ApiBaseUrl);
  settings.admin_directory_api_base_url =
      base(config, kGoogleAdminDirectoryApiBaseUrlSetting, kDefaultGoogleAdminDirectoryApiBaseUrl);
  const long long timeout = config.get_int(kGoogleApiTimeoutSecondsSetting, kDefaultGoogleApiTimeoutSeconds);
  // Zero and negative values are refused, 1 is accepted. The throw fails the whole read, even for
  // a caller that wants only the addresses.
  if (timeout < 1) {
    throw vaxo_core::ConfigurationError(std::string(kGoogleApiTimeoutSecondsSetting) + " must be at least 1");
  }
  settings.api_timeout = std::chrono::seconds(timeout);
  return settings;
}

// Name and version must match as a pair, case included: "oauth2" with "v1" throws.
std::string google_api_base_url(const GoogleSettings& settings, std::string_view name, std::string_view version) {
  if (name == "oauth2" && version == "v2") return settings.oauth2_api_base_url;
  if (name == "admin" && version == "directory_v1") return settings.admin_directory_api_base_url;
  throw std::invalid_argument("Unknown Google API: " + std::string(name) + " " + std::string(version));
}

}  // namespace vaxo_server_plugins::google
