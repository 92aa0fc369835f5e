// GitHub's OAuth2 web flow: the authorization URL, the code exchange and the account's login.
#include <chrono>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_http/client.h"
#include "vaxo_http/url.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/oauth_client.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/plugin.h"

namespace vaxo_server_plugins::github {

using vaxo_core::Json;

namespace {

std::string state_uuid(const Json& state, const char* key) {
  std::string text = state.at(key).get<std::string>();
  if (!vaxo_core::is_uuid(text)) throw std::invalid_argument("badly formed hexadecimal UUID string");
  return text;
}

// The granted scopes: "scope" split at every ",", kept as they are (empty pieces included).
std::vector<std::string> split_scopes(const std::string& scope) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t comma; (comma = scope.find(',', start)) != std::string::npos; start = comma + 1)
    out.push_back(scope.substr(start, comma - start));
  out.push_back(scope.substr(start));
  return out;
}

vaxo_http::Options request_options() {
  vaxo_http::Options options;
  options.timeout = std::chrono::seconds(DEFAULT_TIMEOUT);
  options.raise_for_status = true;
  return options;
}

}  // namespace

std::string GithubApiPlugin::_get_redirect_uri() const {
  return config->get_string(kVaxoApiUrlSetting) + authorize_callback_url();
}

void GithubApiPlugin::_require_oauth_client() const {
  const std::string id = config->get_string(kGithubClientIdSetting);
  const std::string secret = config->get_string(kGithubClientSecretSetting);
  const std::string redirect_base = config->get_string(kVaxoApiUrlSetting);
  common::require_oauth_client({kGithubClientIdSetting, id, kGithubClientSecretSetting, secret, redirect_base},
                               "a GitHub account");
}

std::string GithubApiPlugin::initialize_authorization(const std::string& callback_url,
                                                      const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  _require_oauth_client();  // before a state is stored
  const std::string github_client_id = config->get_string(kGithubClientIdSetting);
  const std::string redirect_uri = _get_redirect_uri();
  Json state_data = Json::object();
  state_data["client_id"] = client.id;
  state_data["user_id"] = user_id;
  const std::string state = integration_helper->create_state_hash(state_data, callback_url);

  std::string scope;
  for (const auto& s : auth_scopes()) scope += (scope.empty() ? "" : " ") + s;
  const vaxo_http::Params query = {
      {"client_id", github_client_id}, {"redirect_uri", redirect_uri}, {"scope", scope}, {"state", state}};
  return BASE_GITHUB_URL() + kGithubAuthorizePath + "?" + vaxo_http::query_form_encode(query);
}

Json GithubApiPlugin::_get_github_access_token(const std::string& code) const {
  const vaxo_http::Params query = {{"client_id", config->get_string(kGithubClientIdSetting)},
                                   {"client_secret", config->get_string(kGithubClientSecretSetting)},
                                   {"code", code},
                                   {"redirect_uri", _get_redirect_uri()}};
  // The parameters travel in the query only; vaxo_http's errors leave the query (and with it
  // the client secret) out of their messages.
  vaxo_http::Options options = request_options();
  options.header("Accept", "application/json");
  const auto response =
      vaxo_http::Client().post(BASE_GITHUB_URL() + kGithubAccessTokenPath + "?" + vaxo_http::query_form_encode(query),
                               vaxo_http::Body::raw("", ""), options);
  return vaxo_json::parse(response.body);
}

std::string GithubApiPlugin::_get_github_user_identifier(const std::string& token) const {
  vaxo_http::Options options = request_options();
  options.header("Accept", helper::kDefaultAccept);
  options.header("Authorization", "Bearer " + token);
  options.header("X-GitHub-Api-Version", CURRENT_API_VERSION);
  const auto response = vaxo_http::Client().get(BASE_API_GITHUB_URL() + kGithubUserPath, options);
  return vaxo_json::parse(response.body).at("login").get<std::string>();
}

std::optional<std::string> GithubApiPlugin::success_authorize_callback(const Json& params) {
  const Json& state = params.at("state");
  std::string client_id = state_uuid(state, "client_id");
  std::string user_id = state_uuid(state, "user_id");

  _require_oauth_client();
  auto code = params.find("code");
  const Json token_data =
      _get_github_access_token(code != params.end() && code->is_string() ? code->get<std::string>() : "");
  std::string access_token = token_data.at("access_token").get<std::string>();
  // Every later call carries it in its Authorization header: an answer that cannot is unusable.
  if (!vaxo_http::sendable_field_value(access_token)) {
    throw vaxo_http::OutsideServiceError(
        "GitHub answered unreadable data: the token answer has an access_token that cannot be sent in a header", 502,
        200, std::nullopt);
  }
  std::string login = _get_github_user_identifier(access_token);

  vaxo_core::ThirdPartyIntegrationAuth record;
  record.client_id = std::move(client_id);
  record.user_id = std::move(user_id);
  record.connector = NAME;
  record.user_identifier = login;
  record.auth_string = std::move(access_token);
  record.auth_scopes = split_scopes(token_data.at("scope").get<std::string>());
  third_party_integration_service->create_integration(record);
  return login;
}

}  // namespace vaxo_server_plugins::github
