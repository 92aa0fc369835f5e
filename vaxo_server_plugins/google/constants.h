#pragma once
// Values the Google plug-ins share: the setting names they read, Google's default addresses,
// and the time limits of the OAuth 2.0 exchanges and the API calls.
//
// Settings (read from the host's ConfigService at each use, never kept):
//   GOOGLE_CLIENT_ID                     the platform's OAuth 2.0 client id at Google (no default)
//   GOOGLE_CLIENT_SECRET                 that client's secret (no default; a secret)
//   GOOGLE_AUTH_URI                      authorization endpoint
//                                        (default https://accounts.google.com/o/oauth2/auth)
//   GOOGLE_TOKEN_URI                     token endpoint of the code exchange and the refresh-token
//                                        grant (default https://oauth2.googleapis.com/token)
//   GOOGLE_REVOKE_URI                    token revocation endpoint
//                                        (default https://oauth2.googleapis.com/revoke)
//   GOOGLE_OAUTH2_API_BASE_URL           base of the OAuth2 API v2 (userinfo)
//                                        (default https://www.googleapis.com/oauth2/v2)
//   GOOGLE_ADMIN_DIRECTORY_API_BASE_URL  base of the Admin SDK Directory API v1
//                                        (default https://admin.googleapis.com/admin/directory/v1)
//   GOOGLE_API_TIMEOUT_SECONDS           seconds one Google API call may take (default 60)
//   GOOGLE_SERVICE_ACCOUNT_CREDENTIAL    the service account's JSON key file text (default ""; a
//                                        secret: it holds the private key)
//   GOOGLE_SERVICE_ACCOUNT_SUBJECT       the domain user the service account acts for (default
//                                        "": the service account acts as itself)
// The service account's JWT grant goes to the key's own "token_uri", not to GOOGLE_TOKEN_URI.
#include <chrono>
#include <string>
#include <string_view>

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_server_plugins::google {

// The Google account plug-in's name: its routes' and tools' prefix and the connector of its
// integrations.
inline constexpr const char* kGooglePluginName = "google";

inline constexpr const char* kGoogleClientIdSetting = "GOOGLE_CLIENT_ID";
inline constexpr const char* kGoogleClientSecretSetting = "GOOGLE_CLIENT_SECRET";
inline constexpr const char* kGoogleAuthUriSetting = "GOOGLE_AUTH_URI";
inline constexpr const char* kGoogleTokenUriSetting = "GOOGLE_TOKEN_URI";
inline constexpr const char* kGoogleRevokeUriSetting = "GOOGLE_REVOKE_URI";
inline constexpr const char* kGoogleOauth2ApiBaseUrlSetting = "GOOGLE_OAUTH2_API_BASE_URL";
inline constexpr const char* kGoogleAdminDirectoryApiBaseUrlSetting = "GOOGLE_ADMIN_DIRECTORY_API_BASE_URL";
inline constexpr const char* kGoogleApiTimeoutSecondsSetting = "GOOGLE_API_TIMEOUT_SECONDS";
inline constexpr const char* kGoogleServiceAccountCredentialSetting = "GOOGLE_SERVICE_ACCOUNT_CREDENTIAL";
inline constexpr const char* kGoogleServiceAccountSubjectSetting = "GOOGLE_SERVICE_ACCOUNT_SUBJECT";

inline constexpr const char* kDefaultGoogleAuthUri = "https://accounts.google.com/o/oauth2/auth";
inline constexpr const char* kDefaultGoogleTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr const char* kDefaultGoogleRevokeUri = "https://oauth2.googleapis.com/revoke";
inline constexpr const char* kDefaultGoogleOauth2ApiBaseUrl = "https://www.googleapis.com/oauth2/v2";
inline constexpr const char* kDefaultGoogleAdminDirectoryApiBaseUrl =
    "https://admin.googleapis.com/admin/directory/v1";
inline constexpr long long kDefaultGoogleApiTimeoutSeconds = 60;

// Time limit of every exchange with the token endpoint (code exchange, refresh, JWT grant) and
// of the revocation.
inline constexpr std::chrono::seconds kGoogleTokenTimeout{10};

// The settings above as they stand now; built at each use from the configuration service.
struct GoogleSettings {
  std::string client_id;
  std::string client_secret;  // a secret: never logged
  std::string auth_uri = kDefaultGoogleAuthUri;
  std::string token_uri = kDefaultGoogleTokenUri;
  std::string revoke_uri = kDefaultGoogleRevokeUri;
  std::string oauth2_api_base_url = kDefaultGoogleOauth2ApiBaseUrl;                   // no trailing "/"
  std::string admin_directory_api_base_url = kDefaultGoogleAdminDirectoryApiBaseUrl;  // no trailing "/"
  std::chrono::seconds api_timeout{kDefaultGoogleApiTimeoutSeconds};

  // Reads every setting; an unset or empty address takes Google's default, a trailing "/" of
  // the API bases is dropped. Throws vaxo_core::ConfigurationError naming the setting for a
  // malformed time-out or one below 1.
  static GoogleSettings from_config(const vaxo_core::ConfigService& config);
};

// The base URL of a Google API named as Google's discovery names it: ("oauth2", "v2") and
// ("admin", "directory_v1"). Throws std::invalid_argument("Unknown Google API: <name> <version>")
// for any other pair.
std::string google_api_base_url(const GoogleSettings& settings, std::string_view name, std::string_view version);

}  // namespace vaxo_server_plugins::google
