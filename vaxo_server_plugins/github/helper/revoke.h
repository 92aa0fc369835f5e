#pragma once
// Revocation of a user's grant of the platform's GitHub OAuth application, named by one of the
// user's access tokens. GitHub authenticates this call with the application's own client id and
// secret (HTTP Basic), not with the user's token.
//
//   try {
//     revoke_github_access_token(config, integration_token);
//   } catch (const vaxo_http::HttpStatusError& e) {
//     if (e.status() != STATUS_CODE_NOT_FOUND) throw;  // 404: the grant is already gone
//   }
#include <string_view>

#include "vaxo_core/config_service.h"

namespace vaxo_server_plugins::github::helper {

// DELETE {GITHUB_API_BASE_URL}/applications/{GITHUB_CLIENT_ID}/grant with the headers "Accept:
// application/vnd.github+json", "Authorization: Basic base64(id:secret)" and
// "X-GitHub-Api-Version: 2022-11-28", the JSON body {"access_token": token}, and a time-out of
// DEFAULT_TIMEOUT seconds. Both settings are read from `config` at every call; empty ones are
// sent as they are. GitHub's answer body is not read.
// Throws vaxo_http::HttpStatusError for a status outside 2xx (404: no such grant), the HTTP
// client's TimeoutError / ConnectionError unchanged, and std::invalid_argument for a client id
// of "." or "..".
void revoke_github_access_token(const vaxo_core::ConfigService& config, std::string_view token);

}  // namespace vaxo_server_plugins::github::helper
