#pragma once
// Issue operations over GitHub's REST API.
#include <cstdint>
#include <string_view>

#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/entities/response.h"

namespace vaxo_server_plugins::github::helper {

// GET repos/{owner}/{repo}/issues/{issue_number}: GitHub's answer unchanged. Throws what
// send_request_to_github throws (vaxo_core::ValueError for an empty, "." or ".." owner or repo).
entities::GithubAPIResponse get_issue(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                                      const auth::AuthenticationScheme& auth_scheme);

}  // namespace vaxo_server_plugins::github::helper
