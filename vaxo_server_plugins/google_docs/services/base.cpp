#include "vaxo_server_plugins/google_docs/services/base.h"

#include <utility>

#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/constants.h"
#include "vaxo_server_plugins/google_docs/constant.h"

namespace vaxo_server_plugins::google_docs::services {
namespace {

google::GoogleApiClient docs_client(const google::auth::GoogleCredentials& credentials) {
  auto credential = credentials.get_credentials();
  const auto& config = credentials.config();
  const google::GoogleSettings google_settings =
      config ? google::GoogleSettings::from_config(*config) : google::GoogleSettings{};
  GoogleDocsSettings settings = config ? GoogleDocsSettings::from_config(*config) : GoogleDocsSettings{};
  return google::GoogleApiClient(std::move(credential), std::move(settings.api_base_url), google_settings.api_timeout);
}

}  // namespace

GoogleDocsServiceBase::GoogleDocsServiceBase(const google::auth::GoogleCredentials& credentials)
    : GoogleServiceBase(docs_client(credentials)) {}

}  // namespace vaxo_server_plugins::google_docs::services
