#include "vaxo_server_plugins/github_copilot_analytics/constants.h"

#include "vaxo_core/config_service.h"
#include "vaxo_server_plugins/github/constant.h"

namespace vaxo_server_plugins::github_copilot_analytics {

std::string BASE_API_GITHUB_URL(const vaxo_core::ConfigService& config) {
  std::string url = config.get_string(github::kGithubApiBaseUrlSetting);
  if (url.empty()) url = github::kDefaultGithubApiBaseUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace vaxo_server_plugins::github_copilot_analytics
