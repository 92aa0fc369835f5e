#include "vaxo_server_plugins/common/oauth_client.h"

#include <string>

#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::common {

void require_oauth_client(const OAuthClientSettings& settings, std::string_view account) {
  if (settings.id.empty() || settings.secret.empty()) {
    throw vaxo_core::ServiceUnavailableError(std::string(settings.id_setting) + " and " +
                                             std::string(settings.secret_setting) + " must be set to connect " +
                                             std::string(account));
  }
  if (settings.redirect_base.empty()) {
    throw vaxo_core::ServiceUnavailableError(std::string(kRedirectBaseSetting) + " must be set to connect " +
                                             std::string(account));
  }
}

}  // namespace vaxo_server_plugins::common
