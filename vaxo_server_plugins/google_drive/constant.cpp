#include "vaxo_server_plugins/google_drive/constant.h"

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::google_drive {
namespace {

std::string origin(const vaxo_core::ConfigService& config, const char* key, const char* fallback) {
  std::string value = config.get_string(key, "");
  if (value.empty()) value = fallback;
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

long long positive(const vaxo_core::ConfigService& config, const char* key, long long fallback) {
  const long long value = config.get_int(key, fallback);
  if (value < 1) throw vaxo_core::ConfigurationError(std::string(key) + " must be at least 1");
  return value;
}

}  // namespace

GoogleDriveSettings GoogleDriveSettings::from_config(const vaxo_core::ConfigService& config) {
  GoogleDriveSettings settings;
  settings.api_base_url = origin(config, kGoogleDriveApiBaseUrlSetting, kDefaultGoogleDriveApiBaseUrl);
  settings.upload_base_url = origin(config, kGoogleDriveUploadBaseUrlSetting, kDefaultGoogleDriveUploadBaseUrl);
  settings.max_download_bytes = static_cast<std::size_t>(
      positive(config, kGoogleDriveMaxDownloadBytesSetting, kDefaultGoogleDriveMaxDownloadBytes));
  return settings;
}

}  // namespace vaxo_server_plugins::google_drive
