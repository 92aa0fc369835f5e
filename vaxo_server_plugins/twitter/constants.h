#pragma once
// Settings and fixed values of the X plug-in.
#include <chrono>
#include <string>

#include "vaxo_core/config_service.h"

namespace vaxo_server_plugins::twitter {

inline constexpr const char* INTEGRATION_NAME = "twitter";

// The OAuth2 client of the X app (no default): sent with HTTP Basic authentication to the token
// and revocation endpoints, the id also in the authorization link.
inline constexpr const char* TWITTER_CLIENT_ID_SETTING = "TWITTER_CLIENT_ID";
inline constexpr const char* TWITTER_CLIENT_SECRET_SETTING = "TWITTER_CLIENT_SECRET";
// The platform's public URL, base of the OAuth2 redirect URI.
inline constexpr const char* VAXO_API_URL_SETTING = "VAXO_API_URL";

// Host bases, as settings: X's API host (the X API version 2), the web host that serves the
// OAuth2 authorization page, and the host of the token and revocation endpoints.
inline constexpr const char* TWITTER_API_BASE_URL_SETTING = "TWITTER_API_BASE_URL";
inline constexpr const char* TWITTER_AUTHORIZATION_BASE_URL_SETTING = "TWITTER_AUTHORIZATION_BASE_URL";
inline constexpr const char* TWITTER_TOKEN_BASE_URL_SETTING = "TWITTER_TOKEN_BASE_URL";
inline constexpr const char* DEFAULT_TWITTER_API_BASE = "https://api.x.com";
inline constexpr const char* DEFAULT_TWITTER_AUTHORIZATION_BASE = "https://x.com";
inline constexpr const char* DEFAULT_TWITTER_TOKEN_BASE = "https://api.x.com";

inline constexpr const char* TWITTER_AUTH_PATH = "/i/oauth2/authorize";
inline constexpr const char* TWITTER_TOKEN_PATH = "/2/oauth2/token";
inline constexpr const char* TWITTER_REVOKE_TOKEN_PATH = "/2/oauth2/revoke";

// Seconds of a request to X's token and revocation endpoints.
inline constexpr int DEFAULT_TIMEOUT = 10;

std::string twitter_api_base_url(const vaxo_core::ConfigService& config);
// Throws vaxo_core::ServiceUnavailableError (503) naming the settings when the OAuth2 client or
// VAXO_API_URL is not set (common/oauth_client.h): nothing can be authorized then.
void require_twitter_client(const vaxo_core::ConfigService& config);
// TWITTER_AUTH_URL, TWITTER_TOKEN_URL and TWITTER_REVOKE_TOKEN_URL: the host base of the
// setting followed by the path.
std::string twitter_auth_url(const vaxo_core::ConfigService& config);
std::string twitter_token_url(const vaxo_core::ConfigService& config);
std::string twitter_revoke_token_url(const vaxo_core::ConfigService& config);

}  // namespace vaxo_server_plugins::twitter
