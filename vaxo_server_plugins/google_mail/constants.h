#pragma once
// The Gmail plug-in's name, the settings it reads, Gmail's addresses and the label statistics
// cache entries.
//
// Settings (read from the host's ConfigService at each use, never kept):
//   GOOGLE_GMAIL_API_BASE_URL  origin of the Gmail API v1; calls go to
//                              <base>/gmail/v1/users/me/... (default https://gmail.googleapis.com)
// The Google account settings (client, token endpoint, GOOGLE_API_TIMEOUT_SECONDS) are those of
// google/constants.h.
#include <string>

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_server_plugins::google_mail {

// The plug-in's name: its routes' and tools' prefix and the connector of its integrations.
inline constexpr const char* kGoogleMailPluginName = "google_mail";

inline constexpr const char* kGoogleGmailApiBaseUrlSetting = "GOOGLE_GMAIL_API_BASE_URL";
inline constexpr const char* kDefaultGoogleGmailApiBaseUrl = "https://gmail.googleapis.com";

// The Gmail API below its origin, and the mailbox every call works on: "me", the account whose
// credential built the client.
inline constexpr const char* kGmailApiPath = "/gmail/v1";
inline constexpr const char* kGmailUserId = "me";

// Collections below /users/{userId}.
inline constexpr const char* kGmailProfilePath = "/profile";
inline constexpr const char* kGmailMessagesPath = "/messages";
inline constexpr const char* kGmailDraftsPath = "/drafts";
inline constexpr const char* kGmailLabelsPath = "/labels";
inline constexpr const char* kGmailThreadsPath = "/threads";
inline constexpr const char* kGmailVacationPath = "/settings/vacation";
inline constexpr const char* kGmailSendAsPath = "/settings/sendAs";

// Cache key of an account's label statistics summary; "{}" takes the account's e-mail address.
inline constexpr const char* GMAIL_LABEL_STATS_CACHE_KEY = "mail::label_stats::result::{}";
// Cache key of the credential a request parks for the label statistics job; "{}" as above.
inline constexpr const char* GMAIL_LABEL_STATS_AUTH_KEY_FORMAT = "mail::label_stats::auth::{}";
// Lifetime in seconds of both entries.
inline constexpr long long GMAIL_LABEL_STATS_CACHE_TTL = 900;

// The settings above as they stand now; built at each use from the configuration service.
struct GoogleMailSettings {
  std::string api_base_url = kDefaultGoogleGmailApiBaseUrl;  // no trailing "/"

  // Reads every setting; an unset or empty address takes Google's default and loses a trailing
  // "/".
  static GoogleMailSettings from_config(const vaxo_core::ConfigService& config);
};

}  // namespace vaxo_server_plugins::google_mail
