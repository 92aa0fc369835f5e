#include "vaxo_server_plugins/code_interpreter/constant.h"

#include <utility>

#include "vaxo_core/config_service.h"

namespace vaxo_server_plugins::code_interpreter {

namespace {

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

E2BSettings e2b_settings(const vaxo_core::ConfigService& config, std::string api_key,
                         const std::optional<std::string>& template_id, const std::optional<std::string>& domain) {
  E2BSettings settings;
  settings.api_key = std::move(api_key);
  settings.domain = domain.value_or("");
  settings.template_id = template_id && !template_id->empty() ? *template_id : kDefaultE2bTemplate;
  settings.api_url = without_trailing_slash(config.get_string(kE2bApiUrlSetting));
  if (settings.api_url.empty()) settings.api_url = "https://api." + settings.domain;
  std::string sandbox_url = without_trailing_slash(config.get_string(kE2bSandboxUrlSetting));
  if (!sandbox_url.empty()) settings.sandbox_url = std::move(sandbox_url);
  return settings;
}

}  // namespace vaxo_server_plugins::code_interpreter
