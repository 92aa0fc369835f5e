#include "vaxo_server_plugins/github/helper/revoke.h"

#include <chrono>
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::helper {

void revoke_github_access_token(const vaxo_core::ConfigService& config, std::string_view token) {
  const std::string client_id = config.get_string(kGithubClientIdSetting);
  const std::string client_secret = config.get_string(kGithubClientSecretSetting);

  vaxo_http::Options options;
  options.header("Accept", kDefaultAccept);
  options.basic_auth(client_id, client_secret);
  options.header("X-GitHub-Api-Version", CURRENT_API_VERSION);
  options.timeout = std::chrono::seconds(DEFAULT_TIMEOUT);
  options.raise_for_status = true;
  // An empty id is sent as an empty segment: GitHub's answer decides.
  const std::string url = BASE_API_GITHUB_URL() + "/applications/" +
                          (client_id.empty() ? std::string() : github_path_segment(client_id)) + "/grant";
  vaxo_core::Json body = vaxo_core::Json::object();
  body["access_token"] = std::string(token);
  vaxo_http::Client().delete_(url, vaxo_http::Body::json(body), options);
}

}  // namespace vaxo_server_plugins::github::helper
