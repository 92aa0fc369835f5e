#include "vaxo_server_plugins/github/plugin.h"

#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/auth/bearer.h"

namespace vaxo_server_plugins::github {

using vaxo_core::Json;

namespace {

// Puts the GitHub settings in force and answers GITHUB_API_KEY.
std::string load_settings(const vaxo_core::ConfigService& config) {
  set_github_settings(GithubSettings::from_config(config));
  return config.get_string(kGithubApiKeySetting);
}

}  // namespace

const std::vector<std::string>& GithubApiPlugin::auth_scopes() {
  static const std::vector<std::string> scopes = {"repo", "project", "read:user", "read:org"};
  return scopes;
}

GithubApiPlugin::GithubApiPlugin(const vaxo_core::HostServices& services)
    : config(services.config),
      cache(services.cache),
      client_aware_service(services.client_aware_service),
      token_service(services.verify_token_service),
      third_party_integration_service(services.third_party_integration_service),
      api_key(load_settings(*config)),
      header_helper(client_aware_service, token_service) {
  integration_helper = std::make_shared<common::helper::IntegrationHelper>(
      NAME, cache, third_party_integration_service, token_service, client_aware_service,
      common::helper::IntegrationHelper::DEFAULT_TOKEN_LENGTH, GITHUB_STATE_CACHE_TTL);
  auth_scheme_.store(std::make_shared<auth::BearerTokenAuthentication>(api_key));
}

void GithubApiPlugin::setup() {
  common::ThirdPartyIntegrationPlugin::setup();
  routes = std::make_unique<GithubApiRoutes>(
      router, [this] { return auth_scheme(); }, client_aware_service, token_service, third_party_integration_service,
      cache, config);
}

void GithubApiPlugin::with_authentication_scheme(std::shared_ptr<auth::AuthenticationScheme> scheme) {
  auth_scheme_.store(std::move(scheme));
}

Json GithubApiPlugin::initialize_custom_configuration(const Json&, const common::ExposedDefaultHeaders&) {
  throw vaxo_core::NotImplementedError("Custom configuration not supported by this plugin");
}

std::shared_ptr<GithubApiPlugin> make_github_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<GithubApiPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::github
