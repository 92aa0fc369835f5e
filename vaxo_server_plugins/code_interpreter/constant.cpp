#include "vaxo_server_plugins/code_interpreter/constant.h"

#include <algorithm>
#include <utility>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::code_interpreter {

namespace {

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A positive whole number from the setting, else `fallback`.
// The settings' one reading (a malformed value stops the start, never a silent default).
std::size_t positive_setting(const vaxo_core::ConfigService& config, const char* key, std::size_t fallback) {
  const long long value = config.get_int(key, static_cast<long long>(fallback));
  if (value < 1) throw vaxo_core::ConfigurationError(std::string("Setting ") + key + " must be at least 1");
  return static_cast<std::size_t>(value);
}

}  // namespace

OutputLimits OutputLimits::from_config(const vaxo_core::ConfigService& config) {
  OutputLimits limits;
  limits.max_output_bytes = positive_setting(config, kMaxOutputBytesSetting, limits.max_output_bytes);
  limits.max_files = positive_setting(config, kMaxFilesSetting, limits.max_files);
  limits.max_file_bytes = positive_setting(config, kMaxFileBytesSetting, limits.max_file_bytes);
  limits.max_output_dirs = positive_setting(config, kMaxOutputDirsSetting, limits.max_output_dirs);
  // At most a day: the lifetime asked of E2B stays a sane number.
  limits.download_time = std::chrono::seconds(
      std::min<std::size_t>(positive_setting(config, kDownloadSecondsSetting, limits.download_time.count()), 86400));
  return limits;
}

std::chrono::seconds sandbox_lifetime(std::int64_t run_timeout_seconds, const OutputLimits& limits) {
  const std::chrono::seconds run(std::max<std::int64_t>(run_timeout_seconds, 0));
  return kSandboxSetupAllowance + kPackageInstallTimeout + 2 * run + limits.download_time;
}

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
