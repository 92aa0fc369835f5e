#include "vaxo_server_plugins/github/helper/pull_requests.h"

#include <string>

#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::helper {

entities::GithubAPIResponse get_pull_request(std::string_view owner, std::string_view repo, std::int64_t pull_number,
                                             const auth::AuthenticationScheme& auth_scheme) {
  const std::string number = std::to_string(pull_number);
  return send_request_to_github(auth_scheme, github_path({"repos", owner, repo, "pulls", number}), Json::object(),
                                Json::object());
}

}  // namespace vaxo_server_plugins::github::helper
