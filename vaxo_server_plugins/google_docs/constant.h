#pragma once
// Values of the Google Docs plug-in: its name, the setting it reads and the Docs API's paths.
//
// Settings (read from the host's ConfigService at each use, never kept):
//   GOOGLE_DOCS_API_BASE_URL   base of the Google Docs API (default https://docs.googleapis.com;
//                              the API's "/v1/documents" paths go below it)
// The Google client's own settings (time-out, token endpoint, OAuth client) are google/constants.h's.
#include <string>

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_server_plugins::google_docs {

// The plug-in's name: its routes' and tools' prefix and the connector of its integrations.
inline constexpr const char* kGoogleDocsPluginName = "google_docs";

inline constexpr const char* kGoogleDocsApiBaseUrlSetting = "GOOGLE_DOCS_API_BASE_URL";
inline constexpr const char* kDefaultGoogleDocsApiBaseUrl = "https://docs.googleapis.com";

// Path of the Docs API's documents collection below the base URL.
inline constexpr const char* kDocumentsPath = "/v1/documents";

// The setting above as it stands now.
struct GoogleDocsSettings {
  std::string api_base_url = kDefaultGoogleDocsApiBaseUrl;  // no trailing "/"

  // An unset or empty base takes Google's address; a trailing "/" is dropped.
  static GoogleDocsSettings from_config(const vaxo_core::ConfigService& config);
};

}  // namespace vaxo_server_plugins::google_docs
