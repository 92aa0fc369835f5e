// Account linking and the integration operations of the ACI.dev plug-in.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/integration.h"
#include "vaxo_core/logging.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/acidev/constants.h"
#include "vaxo_server_plugins/acidev/plugin.h"
#include "vaxo_server_plugins/common/exception.h"

namespace vaxo_server_plugins::acidev {

namespace {

constexpr const char* kUnsupportedLink = "This plugin does not support app integration yet.";

bool has_scheme(const std::vector<std::string>& schemes, const char* scheme) {
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

std::string required_uuid(const Json& state, const char* key) {
  std::string text = state.at(key).get<std::string>();
  if (!vaxo_core::is_uuid(text)) throw std::invalid_argument("badly formed hexadecimal UUID string");
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

Json without_credential(const vaxo_core::ThirdPartyIntegrationAuth& record) {
  Json out = vaxo_core::to_json(record);
  out.erase("auth_string");
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Linking.

Json AcidevServerPlugin::initialize_authorization(const std::string& callback_url,
                                                  const ExposedDefaultHeaders& headers) {
  try {
    if (!app_filter()) throw std::runtime_error("no application");
    const std::string user_linked_id = _generate_user_linked_id(headers);
    const auto schemes = security_schemes_of(aci->get_app(*app_name_));
    if (has_scheme(schemes, "oauth2")) {
      auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
      Json state_data = Json::object();
      state_data["client_id"] = client.id;
      state_data["user_id"] = user_id;
      state_data["user_identifier"] = _get_user_identifier(user_linked_id);
      const std::string state = integration_helper->create_state_hash(state_data, callback_url);
      const std::string after_link = _get_redirect_uri() + "?" + vaxo_http::form_encode({{"state", state}});
      return aci->link_oauth2(*app_name_, user_linked_id, after_link);
    }
    if (has_scheme(schemes, "no_auth")) {
      _link_no_auth_app(user_linked_id, headers);
      return Json{{"success", true}, {"message", "App linked successfully"}};
    }
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // the host failed: no refusal of the caller's
  } catch (const std::exception&) {
    // Every failure reads the same to the caller.
  }
  throw vaxo_core::UnauthorizedException(kUnsupportedLink);
}

Json AcidevServerPlugin::initialize_custom_configuration(const Json&, const ExposedDefaultHeaders&) {
  throw vaxo_core::NotImplementedError("Custom configuration not supported by this plugin");
}

std::string AcidevServerPlugin::_get_redirect_uri() const {
  return config->get_string(kVaxoApiUrlSetting) + "/connectors/" + name() + "/success-authorize-callback";
}

void AcidevServerPlugin::_link_no_auth_app(const std::string& user_linked_id, const ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  aci->link_no_auth(app_name_.value_or(""), user_linked_id);
  const std::string user_identifier = _get_user_identifier(user_linked_id);
  try {
    vaxo_core::ThirdPartyIntegrationAuth record;
    record.client_id = client.id;
    record.user_id = user_id;
    record.connector = name();
    record.user_identifier = user_identifier;
    third_party_integration_service->create_integration(record);
  } catch (const vaxo_core::UserAlreadyExistsException&) {
    std::throw_with_nested(common::IntegrationExistsException(name(), user_identifier));
  }
}

std::optional<std::string> AcidevServerPlugin::success_authorize_callback(const Json& params) {
  const Json& state = params.at("state");
  const std::string client_id = required_uuid(state, "client_id");
  const std::string user_id = required_uuid(state, "user_id");
  const std::string user_identifier = state.at("user_identifier").get<std::string>();
  const std::string user_linked_id = _construct_user_linked_id(user_identifier, user_id);
  const auto auth_string = _get_3rd_party_auth_token(user_linked_id);

  vaxo_core::ThirdPartyIntegrationAuth record;
  record.client_id = client_id;
  record.user_id = user_id;
  record.connector = name();
  record.user_identifier = user_identifier;
  record.auth_string = auth_string.value_or("");
  if (auto scope = params.find("scope"); scope != params.end() && scope->is_string() && !scope->get<std::string>().empty())
    record.auth_scopes = {scope->get<std::string>()};
  third_party_integration_service->create_integration(record);
  return user_identifier;
}

std::optional<std::string> AcidevServerPlugin::_get_3rd_party_auth_token(const std::string& user_linked_id) {
  const auto account_id = _get_acidev_linked_account_id(user_linked_id);
  if (!account_id || account_id->empty()) throw vaxo_core::UnauthorizedException("User not found in ACI.dev");
  const Json account = aci->get_linked_account(*account_id);
  const auto credentials = account.find("security_credentials");
  if (credentials == account.end() || !credentials->is_object() || credentials->empty()) return std::nullopt;
  const Json& token = credentials->at("access_token");
  return "{'access_token': '" + (token.is_string() ? token.get<std::string>() : token.dump()) + "'}";
}

// ---------------------------------------------------------------------------------------
// Integration operations.

bool AcidevServerPlugin::user_has_integration(const ExposedDefaultHeaders& headers) {
  try {
    try {
      _get_user_linked_id(headers);
      return true;
    } catch (const common::IntegrationDoesNotExistException&) {
      if (!app_filter()) return false;
      if (!has_scheme(security_schemes_of(aci->get_app(*app_name_)), "no_auth")) return false;
      _link_no_auth_app(_generate_user_linked_id(headers), headers);
      return true;
    }
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // the host failed: no answer about the user
  } catch (const std::exception&) {
    return false;
  }
}

void AcidevServerPlugin::select_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  try {
    third_party_integration_service->set_selected_integration(client.id, user_id, name(), user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(name(), user_identifier));
  }
}

Json AcidevServerPlugin::get_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  return without_credential(integration_helper->get_integration_by_name(user_identifier, client.id, user_id));
}

void AcidevServerPlugin::remove_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto record = integration_helper->get_integration_by_name(user_identifier, client.id, user_id);
  try {
    const auto account = _get_acidev_linked_account_id(_construct_user_linked_id(record.user_identifier, user_id));
    if (account && !account->empty()) aci->delete_linked_account(*account);
  } catch (const std::exception& e) {
    // Logged, and the local record removed all the same.
    vaxo_core::get_logger("vaxo_server_plugins.acidev")->warn("Error deleting linked account {}", e.what());
  }
  third_party_integration_service->delete_integration(client.id, user_id, name(), record.user_identifier);
}

}  // namespace vaxo_server_plugins::acidev
