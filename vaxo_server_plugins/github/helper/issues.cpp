#include "vaxo_server_plugins/github/helper/issues.h"

#include <string>

#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::helper {

entities::GithubAPIResponse get_issue(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                                      const auth::AuthenticationScheme& auth_scheme) {
  const std::string number = std::to_string(issue_number);
  return send_request_to_github(auth_scheme, github_path({"repos", owner, repo, "issues", number}), Json::object(),
                                Json::object());
}

}  // namespace vaxo_server_plugins::github::helper
