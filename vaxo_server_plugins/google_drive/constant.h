#pragma once
// The Drive plug-in's name, the settings it reads and Drive's addresses.
//
// Settings (read from the host's ConfigService at each use, never kept):
//   GOOGLE_DRIVE_API_BASE_URL        origin of Drive API v3; calls go to <base>/drive/v3/...
//                                    (default https://www.googleapis.com)
//   GOOGLE_DRIVE_UPLOAD_BASE_URL     origin of Drive's uploads; uploads go to
//                                    <base>/upload/drive/v3/... (default https://www.googleapis.com)
//   GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES  largest file content a download, export or conversion
//                                    reads, in bytes (default 104857600, 100 MiB)
// The limits of a document conversion (VAXO_CONVERT_*) are read by vaxo_core::conversion_options.
// The Google account settings (client, token endpoint, GOOGLE_API_TIMEOUT_SECONDS) are those of
// google/constants.h.
#include <chrono>
#include <cstddef>
#include <string>

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_server_plugins::google_drive {

// The plug-in's name: its routes' and tools' prefix and the connector of its integrations.
inline constexpr const char* kGoogleDrivePluginName = "google_drive";

inline constexpr const char* kGoogleDriveApiBaseUrlSetting = "GOOGLE_DRIVE_API_BASE_URL";
inline constexpr const char* kGoogleDriveUploadBaseUrlSetting = "GOOGLE_DRIVE_UPLOAD_BASE_URL";
inline constexpr const char* kGoogleDriveMaxDownloadBytesSetting = "GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES";

inline constexpr const char* kDefaultGoogleDriveApiBaseUrl = "https://www.googleapis.com";
inline constexpr const char* kDefaultGoogleDriveUploadBaseUrl = "https://www.googleapis.com";
inline constexpr long long kDefaultGoogleDriveMaxDownloadBytes = 104857600;

// Paths below the two origins.
inline constexpr const char* kDriveApiPath = "/drive/v3";
inline constexpr const char* kDriveUploadPath = "/upload/drive/v3";

// The MIME type Drive gives folders.
inline constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";

// The settings above as they stand now; built at each use from the configuration service.
struct GoogleDriveSettings {
  std::string api_base_url = kDefaultGoogleDriveApiBaseUrl;        // no trailing "/"
  std::string upload_base_url = kDefaultGoogleDriveUploadBaseUrl;  // no trailing "/"
  std::size_t max_download_bytes = static_cast<std::size_t>(kDefaultGoogleDriveMaxDownloadBytes);

  // Reads every setting; an unset or empty address takes Google's default and loses a trailing
  // "/". Throws vaxo_core::ConfigurationError naming the setting for a number below 1.
  static GoogleDriveSettings from_config(const vaxo_core::ConfigService& config);
};

// ---- file-type summaries ----------------------------------------------------------------------
// The credential entry through which a summary request hands the caller's Google credential to
// its job: "google_drive::auth:" + the account's e-mail, encrypted, kept for 30 minutes.
inline constexpr const char* GOOGLE_AUTH_CACHE_KEY_FORMAT = "google_drive::auth:{}";
inline constexpr long long GOOGLE_AUTH_CACHE_TTL = 1800;  // seconds

}  // namespace vaxo_server_plugins::google_drive
