#pragma once
// Which client application and which platform user a request comes from.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vaxo_core/auth.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::common::helper {

class HeaderHelper {
 public:
  static constexpr std::string_view BEARER_TOKEN_PREFIX = "Bearer ";

  HeaderHelper(std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
               std::shared_ptr<vaxo_core::VerifyTokenService> token_service)
      : client_aware_service(std::move(client_aware_service)), token_service(std::move(token_service)) {}

  // The client owning "X-Api-Key" and the user id of the bearer token in "Authorization".
  // Throws InvalidClientException("Not a valid client (are you using a master key?)") when the
  // key names no client (checked first), UnauthorizedException when "Authorization" does not
  // begin with exactly "Bearer ", and whatever the token verification raises.
  std::pair<vaxo_core::ClientModel, std::string> get_client_and_user_id_from_http_headers(
      const handler::ExposedDefaultHeaders& headers) const;

  std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  std::shared_ptr<vaxo_core::VerifyTokenService> token_service;
};

}  // namespace vaxo_server_plugins::common::helper
