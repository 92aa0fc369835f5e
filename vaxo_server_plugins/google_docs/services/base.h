#pragma once
// Base of the Google Docs API services: the Docs API v1 at GOOGLE_DOCS_API_BASE_URL (constant.h)
// with the Google client's time-out, authorised with one user's credential.
#include <string_view>

#include "vaxo_server_plugins/google/services/base.h"

namespace vaxo_server_plugins::google_docs::services {

class GoogleDocsServiceBase : public google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view name = "docs";
  static constexpr std::string_view version = "v1";

 protected:
  // Calls credentials.get_credentials() once and reads the settings from the credential's
  // configuration service (the defaults without one). Throws get_credentials()'s errors and
  // vaxo_core::ConfigurationError for a malformed GOOGLE_API_TIMEOUT_SECONDS; nothing is sent.
  explicit GoogleDocsServiceBase(const google::auth::GoogleCredentials& credentials);
};

}  // namespace vaxo_server_plugins::google_docs::services
