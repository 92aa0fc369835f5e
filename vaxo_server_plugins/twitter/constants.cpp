/*
 * Works out the X endpoints from the settings and checks that the OAuth2 client is configured. The
 * URL functions read the configuration on every call and join a host base from base_of to a fixed
 * path, so nothing is cached here.
 */
#include "vaxo_server_plugins/twitter/constants.h"

#include "vaxo_server_plugins/common/oauth_client.h"

namespace vaxo_server_plugins::twitter {

namespace {

std::string base_of(const vaxo_core::ConfigService& config, const char* key, const char* fallback) {
  std::string base = config.get_string(key, fallback);
  // Covers a setting that is present but empty, which the fallback passed to get_string need not
  // catch. Trimming comes afterwards because the path constants begin with "/": a base ending in
  // "/" would otherwise give "//2/oauth2/token".
  if (base.empty()) base = fallback;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::string twitter_api_base_url(const vaxo_core::ConfigService& config) {
  return base_of(config, TWITTER_API_BASE_URL_SETTING, DEFAULT_TWITTER_API_BASE);
}
void require_twitter_client(const vaxo_core::ConfigService& config) {
  const std::string id = config.get_string(TWITTER_CLIENT_ID_SETTING);
  const std::string secret = config.get_string(TWITTER_CLIENT_SECRET_SETTING);
  const std::string redirect_base = config.get_string(VAXO_API_URL_SETTING);
  // Each value goes with the name of its setting, so that the error can name them.
  common::require_oauth_client({TWITTER_CLIENT_ID_SETTING, id, TWITTER_CLIENT_SECRET_SETTING, secret, redirect_base},
                               "an X account");
}
std::string twitter_auth_url(const vaxo_core::ConfigService& config) {
  return base_of(config, TWITTER_AUTHORIZATION_BASE_URL_SETTING, DEFAULT_TWITTER_AUTHORIZATION_BASE) +
         TWITTER_AUTH_PATH;
}
std::string twitter_token_url(const vaxo_core::ConfigService& config) {
  return base_of(config, TWITTER_TOKEN_BASE_URL_SETTING, DEFAULT_TWITTER_TOKEN_BASE) + TWITTER_TOKEN_PATH;
}
// Shares its base setting with twitter_token_url, so changing that setting moves both endpoints
// together.
std::string twitter_revoke_token_url(const vaxo_core::ConfigService& config) {
  return base_of(config, TWITTER_TOKEN_BASE_URL_SETTING, DEFAULT_TWITTER_TOKEN_BASE) + TWITTER_REVOKE_TOKEN_PATH;
}

}  // namespace vaxo_server_plugins::twitter
