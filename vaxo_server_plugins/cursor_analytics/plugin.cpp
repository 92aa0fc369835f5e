#include "vaxo_server_plugins/cursor_analytics/plugin.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/cursor_analytics/config.h"

namespace vaxo_server_plugins::cursor_analytics {

using vaxo_core::Json;

namespace {

std::string as_uuid(const std::string& id) {
  if (vaxo_core::is_uuid(id)) return id;
  throw std::invalid_argument("badly formed hexadecimal UUID string");
}

}  // namespace

CursorAnalyticsPlugin::CursorAnalyticsPlugin(const vaxo_core::HostServices& services)
    : config(services.config),
      client_aware_service(services.client_aware_service),
      token_service(services.verify_token_service),
      third_party_integration_service(services.third_party_integration_service),
      header_helper(services.client_aware_service, services.verify_token_service) {}

void CursorAnalyticsPlugin::setup() {
  common::ThirdPartyIntegrationPlugin::setup();
  routes = std::make_unique<CursorAnalyticsRouter>(router, client_aware_service, token_service,
                                                   third_party_integration_service, config);
}

common::auth::PluginAuthenticationSchemeResponse CursorAnalyticsPlugin::available_auth_schemes() const {
  common::auth::PluginAuthenticationSchemeResponse response;
  response.supported_auth_types.emplace_back(common::auth::CustomAuthenticationScheme::of<CursorAnalyticsConfig>());
  return response;
}

std::string CursorAnalyticsPlugin::initialize_authorization(const std::string&, const common::ExposedDefaultHeaders&) {
  throw vaxo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Provide a custom configuration with API key instead.");
}

std::optional<std::string> CursorAnalyticsPlugin::success_authorize_callback(const Json&) {
  throw vaxo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Use initialize_custom_configuration instead.");
}

Json CursorAnalyticsPlugin::initialize_custom_configuration(const Json& configuration,
                                                            const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto record = vaxo_model::parse<CursorAnalyticsConfig>(configuration);
  try {
    vaxo_core::ThirdPartyIntegrationAuth integration;
    integration.client_id = as_uuid(client.id);
    integration.user_id = as_uuid(user_id);
    integration.connector = kPluginName;
    integration.user_identifier = record.user_identifier;
    integration.auth_string = record.api_key;
    const auto created = third_party_integration_service->create_integration(integration);
    if (created.id.empty()) throw std::runtime_error("the store gave the record no id");
    Json out = Json::object();
    out["integration_id"] = created.id;
    out["user_identifier"] = created.user_identifier;
    return out;
  } catch (const std::exception& e) {
    std::throw_with_nested(
        vaxo_core::ValueError(std::string("Failed to create Cursor Analytics integration: ") + e.what()));
  }
}

bool CursorAnalyticsPlugin::user_has_integration(const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  return third_party_integration_service->has_integration(client.id, user_id, kPluginName);
}

void CursorAnalyticsPlugin::select_integration(const std::string& user_identifier,
                                               const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  try {
    third_party_integration_service->set_selected_integration(client.id, user_id, kPluginName, user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(kPluginName, user_identifier));
  }
}

Json CursorAnalyticsPlugin::get_integration(const std::string& user_identifier,
                                            const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  if (!client.can_get_integrations)
    throw vaxo_core::UnauthorizedException("Client is not authorized to get integrations");
  auto record = third_party_integration_service->get_integration(client.id, user_id, kPluginName, user_identifier);
  if (!record) throw common::IntegrationDoesNotExistException(kPluginName, user_identifier);
  return vaxo_core::to_json(*record);
}

void CursorAnalyticsPlugin::remove_integration(const std::string& user_identifier,
                                               const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  try {
    third_party_integration_service->delete_integration(client.id, user_id, kPluginName, user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(kPluginName, user_identifier));
  }
}

std::shared_ptr<CursorAnalyticsPlugin> make_cursor_analytics_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<CursorAnalyticsPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::cursor_analytics
