#include "vaxo_server_plugins/pelora/plugin.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_http/client.h"
#include "vaxo_http/url.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/common/oauth_client.h"
#include "vaxo_server_plugins/pelora/services/base.h"

namespace vaxo_server_plugins::pelora {

using vaxo_core::Json;

namespace {

constexpr int kStatusOk = 200;

std::string state_uuid(const Json& state, const char* key) {
  std::string text = state.at(key).get<std::string>();
  if (!vaxo_core::is_uuid(text)) throw std::invalid_argument("badly formed hexadecimal UUID string");
  return text;
}

// A query parameter of the OAuth2 return; none when absent or not text.
std::optional<std::string> param(const Json& params, const char* key) {
  const Json& value = vaxo_core::member_or_null(params, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

PeloraPlugin::PeloraPlugin(const vaxo_core::HostServices& services)
    : config(services.config),
      cache(services.cache),
      client_aware_service(services.client_aware_service),
      verify_token_service(services.verify_token_service),
      third_party_integration_service(services.third_party_integration_service),
      header_helper(services.client_aware_service, services.verify_token_service) {
  integration_helper = std::make_shared<common::helper::IntegrationHelper>(
      kPluginName, cache, third_party_integration_service, verify_token_service, client_aware_service);
}

void PeloraPlugin::setup() {
  common::ThirdPartyIntegrationPlugin::setup();
  _set_routes();
}

void PeloraPlugin::_set_routes() {
  routes = std::make_unique<PeloraApiRoutes>(
      router, [this] { return auth_scheme_.load(); }, client_aware_service, verify_token_service,
      third_party_integration_service, config);
}

void PeloraPlugin::with_authentication_scheme(AuthSchemePtr scheme) { auth_scheme_.store(std::move(scheme)); }

std::string PeloraPlugin::authorization_url() const { return pelora_authorization_url(*config); }
std::string PeloraPlugin::base_url() const { return pelora_base_url(*config); }
std::string PeloraPlugin::api_version() const { return pelora_api_version(*config); }

std::string PeloraPlugin::_get_redirect_uri() const {
  return config->get_string(kVaxoApiUrlSetting) + authorize_callback_url();
}

void PeloraPlugin::_require_oauth_client() const {
  const std::string id = config->get_string(kClientIdSetting);
  const std::string secret = config->get_string(kClientSecretSetting);
  const std::string redirect_base = config->get_string(kVaxoApiUrlSetting);
  common::require_oauth_client({kClientIdSetting, id, kClientSecretSetting, secret, redirect_base},
                               "a Pelora account");
}

std::string PeloraPlugin::initialize_authorization(const std::string& callback_url,
                                                   const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  // Read first: a missing endpoint or client fails before a state is stored.
  const std::string endpoint = authorization_url();
  _require_oauth_client();
  Json state_data = Json::object();
  state_data["client_id"] = client.id;
  state_data["user_id"] = user_id;
  const std::string state = integration_helper->create_state_hash(state_data, callback_url);
  const vaxo_http::Params query = {{"response_type", "code"},
                                   {"client_id", config->get_string(kClientIdSetting)},
                                   {"redirect_uri", _get_redirect_uri()},
                                   {"scope", "all"},
                                   {"state", state}};
  return endpoint + "?" + vaxo_http::query_form_encode(query);
}

Json PeloraPlugin::initialize_custom_configuration(const Json&, const common::ExposedDefaultHeaders&) {
  throw vaxo_core::NotImplementedError("Custom configuration not supported by this plugin");
}

Json PeloraPlugin::_get_token(const std::optional<std::string>& code, const std::string& tenant) const {
  vaxo_http::Params form = {{"grant_type", "authorization_code"}};
  if (code) form.emplace_back("code", *code);
  form.emplace_back("redirect_uri", _get_redirect_uri());
  vaxo_http::Options options;
  options.header(kTenantHeader, tenant);
  options.header("Content-Type", "application/x-www-form-urlencoded");
  options.basic_auth(config->get_string(kClientIdSetting), config->get_string(kClientSecretSetting));
  options.timeout = kRequestTimeout;
  const auto response = vaxo_http::Client().post(base_url() + kTokenPath, vaxo_http::Body::form(form), options);
  if (response.status != kStatusOk) {
    // A success status other than 200 may carry the tokens themselves: they stay out of the text.
    if (response.ok())
      throw vaxo_core::UnauthorizedException("Failed to exchange code for token: unexpected status " +
                                             std::to_string(response.status));
    throw vaxo_core::UnauthorizedException(without_client_secret(
        "Failed to exchange code for token: " + vaxo_http::quoted_outside_text(response.body, response.secrets.get()),
        *config));
  }
  // Not response.json(): the parser's message would quote the text, tokens included.
  Json token_info = vaxo_json::parse_or_discarded(response.body);
  if (!token_info.is_object()) throw std::runtime_error("The token answer is not a JSON object");
  token_info["tenant"] = tenant;
  return token_info;
}

std::string PeloraPlugin::_get_user_identifier(const std::string& access_token, const std::string& tenant) const {
  vaxo_http::Options options;
  options.bearer_auth(access_token);
  options.header(kTenantHeader, tenant);
  options.timeout = kRequestTimeout;
  const auto response = vaxo_http::Client().get(base_url() + "/" + api_version() + kUsersMePath, options);
  if (response.status != kStatusOk)
    throw vaxo_core::UnauthorizedException("Failed to get user info: " +
                                           vaxo_http::quoted_outside_text(response.body, response.secrets.get()));
  const Json email = vaxo_core::member_or_null(response.json(), "email");
  if (!email.is_string()) throw vaxo_core::UnauthorizedException("Failed to get user info: the answer has no email");
  return email.get<std::string>() + "_" + tenant;
}

std::optional<std::string> PeloraPlugin::success_authorize_callback(const Json& params) {
  const Json& state = params.at("state");
  const std::optional<std::string> tenant = param(params, "tenant");
  if (!tenant || tenant->empty()) throw vaxo_core::UnauthorizedException("Tenant parameter missing from callback");
  // The tenant goes into a header of every call: a line break would add header lines.
  if (has_control_character(*tenant)) throw std::invalid_argument("Tenant parameter holds control characters");
  std::string client_id = state_uuid(state, "client_id");
  std::string user_id = state_uuid(state, "user_id");

  _require_oauth_client();
  Json token_info = _get_token(param(params, "code"), *tenant);
  const Json& access_token = vaxo_core::member_or_null(token_info, "access_token");
  if (!access_token.is_string()) throw vaxo_core::UnauthorizedException("The token answer has no access token");
  // Every later call carries it in its Authorization header: an answer that cannot is unusable.
  if (!vaxo_http::sendable_field_value(access_token.get_ref<const std::string&>())) {
    throw vaxo_http::OutsideServiceError("Pelora answered unreadable data: the token answer has an access token "
                                         "that cannot be sent in a header",
                                         502, kStatusOk, std::nullopt);
  }
  const std::string user_identifier = _get_user_identifier(access_token.get<std::string>(), *tenant);

  vaxo_core::ThirdPartyIntegrationAuth record;
  record.client_id = std::move(client_id);
  record.user_id = std::move(user_id);
  record.connector = kPluginName;
  record.user_identifier = user_identifier;
  record.auth_scopes = services::split_scopes(token_info);
  record.auth_string = vaxo_core::python_json_dumps(token_info);
  third_party_integration_service->create_integration(record);
  return user_identifier;
}

bool PeloraPlugin::user_has_integration(const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  return integration_helper->has_integration(client.id, user_id);
}

void PeloraPlugin::select_integration(const std::string& user_identifier,
                                      const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  integration_helper->select_integration(user_identifier, client.id, user_id);
}

Json PeloraPlugin::get_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  if (!client.can_get_integrations)
    throw vaxo_core::UnauthorizedException("Client is not authorized to get integrations");
  vaxo_core::ThirdPartyIntegrationAuth record =
      integration_helper->get_integration_by_name(user_identifier, client.id, user_id);
  const Json token_info = vaxo_json::parse_or_discarded(record.auth_string);
  auto text = [&](const char* key) {
    const Json& value = vaxo_core::member_or_null(token_info, key);
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  const services::PeloraServiceBase service(auth::PeloraCredentials(text("access_token"), text("refresh_token"),
                                                                    text("tenant"), record),
                                            config, third_party_integration_service);
  // Renewed at every read: the record is handed out with tokens that work.
  if (auto renewed = service.refresh_token(); renewed && !renewed->empty())
    record.auth_string = vaxo_core::python_json_dumps(*renewed);
  return vaxo_core::to_json(record);
}

void PeloraPlugin::remove_integration(const std::string& user_identifier,
                                      const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto record = integration_helper->get_integration_by_name(user_identifier, client.id, user_id);
  try {
    third_party_integration_service->delete_integration(client.id, user_id, kPluginName, record.user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(kPluginName, record.user_identifier));
  }
}

std::shared_ptr<PeloraPlugin> make_pelora_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<PeloraPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::pelora
