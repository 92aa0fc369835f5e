#include "vaxo_server_plugins/twitter/plugin.h"

#include "vaxo_json/parse.h"

#include <exception>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_http/client.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/twitter/auth/auth.h"
#include "vaxo_server_plugins/twitter/constants.h"
#include "vaxo_server_plugins/twitter/helpers/token.h"

namespace vaxo_server_plugins::twitter {

using vaxo_core::Json;

namespace {

std::string required_uuid(const Json& state, const char* key) {
  const std::string text = state.at(key).get<std::string>();
  if (!vaxo_core::is_uuid(text)) throw std::invalid_argument("badly formed hexadecimal UUID string");
  return text;
}

}  // namespace

const std::vector<std::string>& TwitterApiPlugin::auth_scopes() {
  static const std::vector<std::string> scopes = {"tweet.read",  "users.email", "users.read",    "follows.read",
                                                  "space.read", "list.read",   "offline.access"};
  return scopes;
}

TwitterApiPlugin::TwitterApiPlugin(const vaxo_core::HostServices& services)
    : config(services.config),
      cache(services.cache),
      client_aware_service(services.client_aware_service),
      verify_token_service(services.verify_token_service),
      third_party_integration_service(services.third_party_integration_service),
      header_helper(services.client_aware_service, services.verify_token_service) {
  integration_helper = std::make_shared<common::helper::IntegrationHelper>(
      NAME, cache, third_party_integration_service, verify_token_service, client_aware_service);
}

void TwitterApiPlugin::setup() {
  common::ThirdPartyIntegrationPlugin::setup();
  _set_routes();
}

void TwitterApiPlugin::_set_routes() {
  routes = std::make_unique<TwitterApiRoutes>(
      router, [this] { return auth_scheme; }, client_aware_service, verify_token_service, config,
      third_party_integration_service, cache);
}

std::string TwitterApiPlugin::_get_redirect_uri() const {
  return config->get_string(VAXO_API_URL_SETTING) + authorize_callback_url();
}

std::string TwitterApiPlugin::_create_code_challenge(const std::string& verifier) {
  return vaxo_core::base64url_encode(vaxo_core::sha256(verifier), false);
}

std::string TwitterApiPlugin::_create_code_verifier() {
  return vaxo_core::base64url_encode(vaxo_core::random_bytes(DEFAULT_CODE_VERIFIER_LENGTH), false);
}

std::string TwitterApiPlugin::code_verifier_key(const std::string& binding) {
  return std::string(NAME) + "-code-verifier-" + binding;
}

std::string TwitterApiPlugin::initialize_authorization(const std::string& callback_url,
                                                       const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  require_twitter_client(*config);  // before a state is stored
  const std::string redirect_uri = _get_redirect_uri();
  const std::string code_verifier = _create_code_verifier();
  const std::string code_challenge = _create_code_challenge(code_verifier);
  const std::string binding = vaxo_core::random_token(16);

  Json state_data = Json::object();
  state_data["client_id"] = client.id;
  state_data["user_id"] = user_id;
  state_data[VERIFIER_BINDING_KEY] = binding;
  const std::string state = integration_helper->create_state_hash(state_data, callback_url);
  cache->set(code_verifier_key(binding), code_verifier, CODE_VERIFIER_TTL);

  std::string scope;
  for (const auto& s : auth_scopes()) scope += (scope.empty() ? "" : " ") + s;
  const vaxo_http::Params query = {
      {"response_type", "code"},
      {"client_id", config->get_string(TWITTER_CLIENT_ID_SETTING)},
      {"redirect_uri", redirect_uri},
      {"scope", scope},
      {"state", state},
      {"code_challenge", code_challenge},
      {"code_challenge_method", "S256"},
  };
  return twitter_auth_url(*config) + "?" + vaxo_http::query_form_encode(query);
}

Json TwitterApiPlugin::initialize_custom_configuration(const Json&, const common::ExposedDefaultHeaders&) {
  throw vaxo_core::NotImplementedError("Custom configuration not supported by this plugin");
}

Json TwitterApiPlugin::_get_token(const std::string& code, const std::string& code_verifier) const {
  return helpers::request_token(*config, {{"code", code},
                                          {"grant_type", "authorization_code"},
                                          {"code_verifier", code_verifier},
                                          {"redirect_uri", _get_redirect_uri()}});
}

std::string TwitterApiPlugin::_get_twitter_user_identifier(const std::string& access_token) const {
  const auth::TwitterClient twitter_client(access_token, twitter_api_base_url(*config));
  const Json me = twitter_client.get_client().get_me(Json{{"user_fields", {"id", "name", "username"}}});
  return me.at("data").at("username").get<std::string>();
}

std::optional<std::string> TwitterApiPlugin::success_authorize_callback(const Json& params) {
  const Json& state = params.at("state");

  auto binding = state.find(VERIFIER_BINDING_KEY);
  if (binding == state.end() || !binding->is_string()) throw common::InvalidOAuth2StateException();
  const auto code_verifier = cache->get_and_delete(code_verifier_key(binding->get<std::string>()));
  if (!code_verifier) throw common::InvalidOAuth2StateException();

  const std::string code = params.at("code").get<std::string>();
  require_twitter_client(*config);
  Json token_data = _get_token(code, *code_verifier);
  const std::string access_token = token_data.at("access_token").get<std::string>();
  auto [auth_string, scopes] = helpers::to_credential(std::move(token_data));
  const std::string username = _get_twitter_user_identifier(access_token);

  vaxo_core::ThirdPartyIntegrationAuth record;
  record.client_id = required_uuid(state, "client_id");
  record.user_id = required_uuid(state, "user_id");
  record.connector = NAME;
  record.user_identifier = username;
  record.auth_string = std::move(auth_string);
  record.auth_scopes = std::move(scopes);
  third_party_integration_service->create_integration(record);
  return username;
}

bool TwitterApiPlugin::user_has_integration(const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  return integration_helper->has_integration(client.id, user_id);
}

void TwitterApiPlugin::select_integration(const std::string& user_identifier,
                                          const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  integration_helper->select_integration(user_identifier, client.id, user_id);
}

Json TwitterApiPlugin::get_integration(const std::string& user_identifier,
                                       const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  if (!client.can_get_integrations)
    throw vaxo_core::UnauthorizedException("Client is not authorized to get integrations");
  return integration_to_json(integration_helper->get_integration_by_name(user_identifier, client.id, user_id));
}

void TwitterApiPlugin::remove_integration(const std::string& user_identifier,
                                          const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  auto record = third_party_integration_service->get_integration(client.id, user_id, NAME, user_identifier);
  if (!record) throw common::IntegrationDoesNotExistException(NAME, user_identifier);
  try {
    const Json credential = vaxo_json::parse(record->auth_string);
    const std::string access_token = credential.at("access_token").get<std::string>();
    std::optional<std::string> refresh_token;
    if (auto it = credential.find("refresh_token"); it != credential.end() && !it->is_null())
      refresh_token = it->get<std::string>();
    _revoke_access_token(access_token, refresh_token);
    third_party_integration_service->delete_integration(client.id, user_id, NAME, record->user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(NAME, user_identifier));
  }
}

void TwitterApiPlugin::_revoke_access_token(const std::string& access_token,
                                            const std::optional<std::string>& refresh_token) const {
  const std::string client_id = config->get_string(TWITTER_CLIENT_ID_SETTING);
  const std::string client_secret = config->get_string(TWITTER_CLIENT_SECRET_SETTING);
  const std::string url = twitter_revoke_token_url(*config);
  vaxo_http::Options options;
  options.timeout = std::chrono::seconds(DEFAULT_TIMEOUT);
  options.basic_auth(client_id, client_secret);
  const vaxo_http::Client http;
  http.post(url, vaxo_http::Body::form({{"token", access_token}, {"token_type_hint", "access_token"}}), options);
  if (refresh_token) {
    http.post(url, vaxo_http::Body::form({{"token", *refresh_token}, {"token_type_hint", "refresh_token"}}),
              options);
  }
}

Json integration_to_json(const vaxo_core::ThirdPartyIntegrationAuth& record) {
  return vaxo_core::to_json(record);
}

std::shared_ptr<TwitterApiPlugin> make_twitter_plugin(const vaxo_core::HostServices& services) {
  auto plugin = std::make_shared<TwitterApiPlugin>(services);
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::twitter
