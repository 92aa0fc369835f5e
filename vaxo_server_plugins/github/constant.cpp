/*
 * Holds the process-wide GitHub settings and the accessors that read them. Settings are built and
 * checked from the configuration, then published as one immutable object behind an atomic pointer,
 * so readers see either the old set or the new one and not a mixture. Until something is
 * published, a default-constructed set is in force.
 */
#include "vaxo_server_plugins/github/constant.h"

#include <atomic>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::github {

namespace {

std::atomic<std::shared_ptr<const GithubSettings>>& current() {
  // Created on first use, which avoids depending on the initialization order of globals in other
  // source files.
  static std::atomic<std::shared_ptr<const GithubSettings>> settings{std::make_shared<const GithubSettings>()};
  return settings;
}

std::string non_empty(const vaxo_core::ConfigService& config, const char* key, const char* fallback) {
  std::string value = config.get_string(key, fallback);
  // The fallback applies inside get_string; a value that still comes out empty is an error and is
  // not replaced.
  if (value.empty()) throw vaxo_core::ConfigurationError(std::string(key) + " must not be empty");
  return value;
}

long long at_least_one(const vaxo_core::ConfigService& config, const char* key, long long fallback) {
  const long long value = config.get_int(key, fallback);
  // Zero and negative values are refused here, so the limits and the time-out built from them are
  // at least 1.
  if (value < 1) throw vaxo_core::ConfigurationError(std::string(key) + " must be at least 1");
  return value;
}

}  // namespace

GithubSettings GithubSettings::from_config(const vaxo_core::ConfigService& config) {
  GithubSettings s;
  // Trailing slashes are then trimmed, turning "base//" into "base", so that a path can be joined
  // with one slash. The size test keeps a lone "/" from becoming empty.
  s.api_base_url = non_empty(config, kGithubApiBaseUrlSetting, kDefaultGithubApiBaseUrl);
  while (s.api_base_url.size() > 1 && s.api_base_url.back() == '/') s.api_base_url.pop_back();
  s.web_base_url = non_empty(config, kGithubWebBaseUrlSetting, kDefaultGithubWebBaseUrl);
  while (s.web_base_url.size() > 1 && s.web_base_url.back() == '/') s.web_base_url.pop_back();
  s.graphql_url = non_empty(config, kGithubGraphqlUrlSetting, kDefaultGithubGraphqlUrl);
  s.default_owner = non_empty(config, kGithubDefaultOwnerSetting, kDefaultGithubOwner);
  s.graphql_timeout =
      std::chrono::seconds(at_least_one(config, kGithubGraphqlTimeoutSetting, kDefaultGithubGraphqlTimeoutSeconds));
  s.max_pages = at_least_one(config, kGithubMaxPagesSetting, kDefaultGithubMaxPages);
  s.max_walk_bytes = at_least_one(config, kGithubMaxWalkBytesSetting, kDefaultGithubMaxWalkBytes);
  return s;
}

// The returned pointer keeps its settings alive and unchanged even if they are replaced meanwhile;
// a caller needing consistent values should hold one pointer.
std::shared_ptr<const GithubSettings> github_settings() { return current().load(); }

void set_github_settings(GithubSettings settings) {
  current().store(std::make_shared<const GithubSettings>(std::move(settings)));
}

// Returns a copy because the pointer is released at the end of the statement, and a reference
// could outlive the settings.
std::string DEFAULT_OWNER() { return github_settings()->default_owner; }

std::string BASE_API_GITHUB_URL() { return github_settings()->api_base_url; }

std::string BASE_GITHUB_URL() { return github_settings()->web_base_url; }

std::string auth_cache_key(const std::string& context_id) { return "auth:" + context_id; }

}  // namespace vaxo_server_plugins::github
