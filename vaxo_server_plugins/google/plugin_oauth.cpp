// Google's OAuth 2.0 web-server flow: the authorization URL, the code exchange and the
// account's e-mail.
#include <chrono>
#include <stdexcept>
#include <utility>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_http/client.h"
#include "vaxo_http/url.h"
#include "vaxo_server_plugins/common/oauth_client.h"
#include "vaxo_server_plugins/google/auth/stored_token.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google/constants.h"
#include "vaxo_server_plugins/google/plugin.h"

namespace vaxo_server_plugins::google {

using vaxo_core::Json;

namespace {

// The platform's public URL, base of the OAuth2 redirect URI.
constexpr const char* kVaxoApiUrlSetting = "VAXO_API_URL";

std::string state_uuid(const Json& state, const char* key) {
  std::string text = state.at(key).get<std::string>();
  if (!vaxo_core::is_uuid(text)) throw std::invalid_argument("badly formed hexadecimal UUID string");
  return text;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// "scope" of Google's token answer split at blanks; the requested scopes when it is absent.
std::vector<std::string> granted_scopes(const std::string& scope, std::vector<std::string> requested) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < scope.size()) {
    std::size_t end = scope.find(' ', start);
    if (end == std::string::npos) end = scope.size();
    if (end > start) out.push_back(scope.substr(start, end - start));
    start = end + 1;
  }
  return out.empty() ? requested : out;
}

}  // namespace

std::string GoogleApiPlugin::_get_redirect_uri() const {
  return config->get_string(kVaxoApiUrlSetting) + authorize_callback_url();
}

void GoogleApiPlugin::_require_oauth_client() const {
  const std::string id = client_setting("client_id");
  const std::string secret = client_setting("client_secret");
  const std::string redirect_base = config->get_string(kVaxoApiUrlSetting);
  common::require_oauth_client({"GOOGLE_CLIENT_ID", id, "GOOGLE_CLIENT_SECRET", secret, redirect_base},
                               "a Google account");
}

std::string GoogleApiPlugin::initialize_authorization(const std::string& callback_url,
                                                      const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  _require_oauth_client();  // before a state is stored
  const std::string client_id = client_setting("client_id");
  const std::string redirect_uri = _get_redirect_uri();
  Json state_data = Json::object();
  state_data["client_id"] = client.id;
  state_data["user_id"] = user_id;
  const std::string state = integration_helper->create_state_hash(state_data, callback_url);

  const vaxo_http::Params query = {{"response_type", "code"},    {"client_id", client_id},
                                   {"redirect_uri", redirect_uri}, {"scope", join(scope())},
                                   {"state", state},              {"access_type", "offline"},
                                   {"include_granted_scopes", "false"}, {"prompt", "consent"}};
  return client_setting("auth_uri") + "?" + vaxo_http::query_form_encode(query);
}

std::string GoogleApiPlugin::_get_google_user_identifier(const std::string& token) const {
  const GoogleSettings settings = GoogleSettings::from_config(*config);
  // The access token alone: no refresh token, no expiry.
  auto credential = std::make_shared<OAuthUserCredential>(token, std::nullopt, client_setting("token_uri"),
                                                          client_setting("client_id"),
                                                          client_setting("client_secret"));
  const GoogleApiClient api(std::move(credential), google_api_base_url(settings, "oauth2", "v2"),
                            std::chrono::duration_cast<std::chrono::milliseconds>(settings.api_timeout));
  return api.get("/userinfo").at("email").get<std::string>();
}

std::optional<std::string> GoogleApiPlugin::success_authorize_callback(const Json& params) {
  const Json& state = params.at("state");
  std::string client_id = state_uuid(state, "client_id");
  std::string user_id = state_uuid(state, "user_id");

  _require_oauth_client();
  auto code = params.find("code");
  const TokenGrant grant = exchange_authorization_code(
      vaxo_http::Client(), client_setting("token_uri"), client_setting("client_id"),
      client_setting("client_secret"), code != params.end() && code->is_string() ? code->get<std::string>() : "",
      _get_redirect_uri());
  std::string email = _get_google_user_identifier(grant.access_token);

  vaxo_core::ThirdPartyIntegrationAuth record;
  record.client_id = std::move(client_id);
  record.user_id = std::move(user_id);
  record.connector = name();
  record.user_identifier = email;
  record.auth_string = write_stored_token({grant.access_token, grant.refresh_token, grant.expiry});
  record.auth_scopes = granted_scopes(grant.scope, scope());
  third_party_integration_service->create_integration(record);
  return email;
}

}  // namespace vaxo_server_plugins::google
