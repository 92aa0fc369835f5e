#include "vaxo_server_plugins/google_mail/constants.h"

#include "vaxo_core/config_service.h"

namespace vaxo_server_plugins::google_mail {

GoogleMailSettings GoogleMailSettings::from_config(const vaxo_core::ConfigService& config) {
  GoogleMailSettings settings;
  std::string value = config.get_string(kGoogleGmailApiBaseUrlSetting, "");
  if (!value.empty()) {
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    settings.api_base_url = std::move(value);
  }
  return settings;
}

}  // namespace vaxo_server_plugins::google_mail
