#pragma once
// VAXO API Key Authentication Schema.
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/auth.h"
#include "vaxo_server_plugins/handler/auth/schema.h"

namespace vaxo_server_plugins::handler::auth {

// API Key Authentication Schema: the key in "X-Api-Key" passes when it is a master key
// (VAXO_WHITELISTED_KEYS, read from the process environment at every check) or when the host's
// client service accepts it. Without a client service (plug-ins that only read the master keys
// make it so) a key that is no master key is refused.
class ApiKeyAuthenticationSchema : public AuthenticationSchema {
 public:
  static constexpr const char* HEADER_KEY = "X-Api-Key";

  ApiKeyAuthenticationSchema() = default;
  explicit ApiKeyAuthenticationSchema(std::shared_ptr<vaxo_core::ClientAwareService> verify_client_service)
      : verify_client_service_(std::move(verify_client_service)) {}

  // Get list of whitelisted API keys from environment variable.
  std::vector<std::string> whitelisted_keys() const;

  // Checks whether or not the user is authenticated using API Key.
  bool is_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) override;
  // Verifies whether or not the user is authenticated using API Key. Throws
  // vaxo_core::UnauthorizedException("Invalid API key.").
  void verify_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) override;

 private:
  std::shared_ptr<vaxo_core::ClientAwareService> verify_client_service_;
};

}  // namespace vaxo_server_plugins::handler::auth
