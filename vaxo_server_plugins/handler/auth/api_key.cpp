/*
 * Passes a request on its X-Api-Key header alone: the key is compared with the master keys first,
 * and the client service is asked after that.
 */
#include "vaxo_server_plugins/handler/auth/api_key.h"

#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::handler::auth {

std::vector<std::string> ApiKeyAuthenticationSchema::whitelisted_keys() const { return vaxo_core::whitelisted_keys(); }

bool ApiKeyAuthenticationSchema::is_authenticated(const HttpHeaders& headers, bool only_whitelisted) {
  const std::string* key = headers.find(HEADER_KEY);
  if (key == nullptr) return false;
  const bool is_master = vaxo_core::is_master_key(*key);
  // When only master keys count, the client service is not asked, so its clients' keys are refused
  // here.
  if (only_whitelisted || is_master) return is_master;
  if (!verify_client_service_) return false;
  return verify_client_service_->is_api_key_valid(*key);
}

void ApiKeyAuthenticationSchema::verify_authenticated(const HttpHeaders& headers, bool only_whitelisted) {
  if (!is_authenticated(headers, only_whitelisted)) throw vaxo_core::UnauthorizedException("Invalid API key.");
}

}  // namespace vaxo_server_plugins::handler::auth
