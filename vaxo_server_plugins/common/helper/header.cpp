#include "vaxo_server_plugins/common/helper/header.h"

#include "vaxo_core/exceptions.h"

namespace vaxo_server_plugins::common::helper {

std::pair<vaxo_core::ClientModel, std::string> HeaderHelper::get_client_and_user_id_from_http_headers(
    const handler::ExposedDefaultHeaders& headers) const {
  const std::string& api_key = headers.x_api_key;
  auto client = client_aware_service->get_client_by_api_key(api_key);
  if (!client || client->id.empty())
    throw vaxo_core::InvalidClientException("Not a valid client (are you using a master key?)");
  const auto& authorization = headers.authorization;
  if (!authorization || authorization->size() < BEARER_TOKEN_PREFIX.size() ||
      std::string_view(*authorization).substr(0, BEARER_TOKEN_PREFIX.size()) != BEARER_TOKEN_PREFIX)
    throw vaxo_core::UnauthorizedException();
  std::string token = authorization->substr(BEARER_TOKEN_PREFIX.size());
  std::string user_id = token_service->verify_token_and_get_user_id(api_key, token);
  return {std::move(*client), std::move(user_id)};
}

}  // namespace vaxo_server_plugins::common::helper
