#include "vaxo_server_plugins/google_docs/constant.h"

#include "vaxo_core/config_service.h"

namespace vaxo_server_plugins::google_docs {

GoogleDocsSettings GoogleDocsSettings::from_config(const vaxo_core::ConfigService& config) {
  GoogleDocsSettings settings;
  std::string base = config.get_string(kGoogleDocsApiBaseUrlSetting, "");
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (!base.empty()) settings.api_base_url = std::move(base);
  return settings;
}

}  // namespace vaxo_server_plugins::google_docs
