#pragma once
// The Pelora plug-in's name, settings, time-out and endpoint paths.
#include <chrono>
#include <string>

#include "vaxo_core/config_service.h"

namespace vaxo_server_plugins::pelora {

inline constexpr const char* kPluginName = "pelora";

// The HR service's API base (no built-in host): tokens at base + "/oauth/token", API
// operations at base + "/" + version + path. Read at each use.
inline constexpr const char* kBaseUrlSetting = "PELORA_BASE_URL";
// The HR service's OAuth2 authorization endpoint (no built-in host). Read at each use.
inline constexpr const char* kAuthorizationUrlSetting = "PELORA_AUTHORIZATION_URL";
// The API version segment of operation URLs; default "v1".
inline constexpr const char* kApiVersionSetting = "PELORA_API_VERSION";
inline constexpr const char* kDefaultApiVersion = "v1";
// The platform's OAuth2 client at the HR service (the secret only goes into the token
// exchange's Basic credential). Read at each use, without a default.
inline constexpr const char* kClientIdSetting = "PELORA_CLIENT_ID";
inline constexpr const char* kClientSecretSetting = "PELORA_CLIENT_SECRET";
// The platform's public URL, base of the OAuth2 redirect URI.
inline constexpr const char* kVaxoApiUrlSetting = "VAXO_API_URL";

// Every exchange with the HR service (code exchange, identity, API call, refresh) takes at most this.
inline constexpr std::chrono::seconds kRequestTimeout{10};

inline constexpr const char* kTokenPath = "/oauth/token";
inline constexpr const char* kUsersMePath = "/users/me";
inline constexpr const char* kTenantHeader = "Tenant";

// The setting's value; vaxo_core::ServiceUnavailableError naming the setting when it is unset
// or empty (nothing is sent to the HR service then).
std::string required_setting(const vaxo_core::ConfigService& config, const char* key);
// PELORA_BASE_URL and PELORA_AUTHORIZATION_URL (required), PELORA_API_VERSION (default "v1").
std::string pelora_base_url(const vaxo_core::ConfigService& config);
std::string pelora_authorization_url(const vaxo_core::ConfigService& config);
std::string pelora_api_version(const vaxo_core::ConfigService& config);

// `text` with the platform's client secret, and the Basic credential made of it, replaced by
// "***": for messages that quote the service, which may echo what it was sent.
std::string without_client_secret(std::string text, const vaxo_core::ConfigService& config);

}  // namespace vaxo_server_plugins::pelora
