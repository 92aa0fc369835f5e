#include "vaxo_server_plugins/github_copilot_analytics/plugin.h"

#include <exception>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/integration.h"
#include "vaxo_server_plugins/common/auth/custom.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/github_copilot_analytics/config.h"

namespace vaxo_server_plugins::github_copilot_analytics {

using vaxo_core::Json;

namespace {

std::string as_uuid(const std::string& id) {
  if (vaxo_core::is_uuid(id)) return id;
  throw std::invalid_argument("badly formed hexadecimal UUID string");
}

}  // namespace

GithubCopilotAnalyticsPlugin::GithubCopilotAnalyticsPlugin(const vaxo_core::HostServices& services)
    : config(services.config),
      client_aware_service(services.client_aware_service),
      token_service(services.verify_token_service),
      third_party_integration_service(services.third_party_integration_service),
      header_helper(services.client_aware_service, services.verify_token_service) {}

void GithubCopilotAnalyticsPlugin::setup() {
  ThirdPartyIntegrationPlugin::setup();
  routes = std::make_unique<GithubCopilotAnalyticsRouter>(router, client_aware_service, token_service,
                                                          third_party_integration_service, config);
}

common::auth::PluginAuthenticationSchemeResponse GithubCopilotAnalyticsPlugin::available_auth_schemes() const {
  common::auth::PluginAuthenticationSchemeResponse response;
  response.supported_auth_types.emplace_back(common::auth::CustomAuthenticationScheme::of<GithubCopilotAnalyticsConfig>());
  return response;
}

std::string GithubCopilotAnalyticsPlugin::initialize_authorization(const std::string&,
                                                                   const handler::ExposedDefaultHeaders&) {
  throw vaxo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Provide a custom configuration with GitHub token and "
      "organization instead.");
}

std::optional<std::string> GithubCopilotAnalyticsPlugin::success_authorize_callback(const Json&) {
  throw vaxo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Use initialize_custom_configuration instead.");
}

Json GithubCopilotAnalyticsPlugin::initialize_custom_configuration(const Json& configuration,
                                                                   const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto record = vaxo_model::parse<GithubCopilotAnalyticsConfig>(configuration);
  try {
    vaxo_core::ThirdPartyIntegrationAuth integration;
    integration.client_id = as_uuid(client.id);
    integration.user_id = as_uuid(user_id);
    integration.connector = name();
    integration.user_identifier = record.organization;
    integration.auth_string = record.github_token;
    const auto stored = third_party_integration_service->create_integration(integration);
    Json out = Json::object();
    out["integration_id"] = stored.id;
    out["user_identifier"] = stored.user_identifier;
    return out;
  } catch (const std::exception& e) {
    std::throw_with_nested(
        std::invalid_argument(std::string("Failed to create GitHub Copilot Analytics integration: ") + e.what()));
  }
}

bool GithubCopilotAnalyticsPlugin::user_has_integration(const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  return third_party_integration_service->has_integration(client.id, user_id, name());
}

Json GithubCopilotAnalyticsPlugin::get_integration(const std::string& user_identifier,
                                                   const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto record = third_party_integration_service->get_integration(client.id, user_id, name(), user_identifier);
  if (!record) throw common::IntegrationDoesNotExistException(name(), user_identifier);
  Json out = vaxo_core::to_json(*record);
  out.erase("auth_string");
  return out;
}

void GithubCopilotAnalyticsPlugin::select_integration(const std::string& user_identifier,
                                                      const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  try {
    third_party_integration_service->set_selected_integration(client.id, user_id, name(), user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(name(), user_identifier));
  }
}

void GithubCopilotAnalyticsPlugin::remove_integration(const std::string& user_identifier,
                                                      const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  try {
    third_party_integration_service->delete_integration(client.id, user_id, name(), user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(name(), user_identifier));
  }
}

std::shared_ptr<GithubCopilotAnalyticsPlugin> make_github_copilot_analytics_plugin(
    const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<GithubCopilotAnalyticsPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::github_copilot_analytics
