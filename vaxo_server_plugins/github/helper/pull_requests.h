#pragma once
// Pull-request operations over GitHub's REST API.
#include <cstdint>
#include <string_view>

#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/entities/response.h"

namespace vaxo_server_plugins::github::helper {

// GET repos/{owner}/{repo}/pulls/{pull_number}: GitHub's answer unchanged (its "id" is the
// pull request's numeric id). Throws what send_request_to_github throws.
entities::GithubAPIResponse get_pull_request(std::string_view owner, std::string_view repo, std::int64_t pull_number,
                                             const auth::AuthenticationScheme& auth_scheme);

}  // namespace vaxo_server_plugins::github::helper
