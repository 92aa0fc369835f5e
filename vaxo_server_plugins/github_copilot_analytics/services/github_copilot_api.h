#pragma once
// Client of GitHub's Copilot billing API for one organisation: add and remove seats, list seat
// assignments. One request per call, no retry, no paging loop; GitHub's JSON answer is returned
// as decoded.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/bearer.h"

namespace vaxo_server_plugins::github_copilot_analytics::services {

using vaxo_core::Json;

class GithubCopilotApiService {
 public:
  // `base_url`: GitHub's REST API base, no trailing "/".
  GithubCopilotApiService(auth::BearerTokenAuthentication auth_scheme, std::string base_url)
      : auth_scheme(std::move(auth_scheme)), base_url_(std::move(base_url)) {}

  // The credential's headers, then "Accept" and "X-GitHub-Api-Version".
  std::map<std::string, std::string> _get_headers() const;

  // One call to base URL + `endpoint`: "GET" sends `params` as the query (nothing when empty),
  // "POST" and "DELETE" send `payload` as the JSON body. Throws std::invalid_argument
  // ("Unsupported HTTP method: <method>") for any other method before anything is sent,
  // vaxo_http::HttpStatusError for a status outside 2xx, another vaxo_http::HttpError for a
  // failed or timed-out call (10 s), and vaxo_http::JsonDecodeError for a body that is not JSON.
  // A header value holding CR or LF (a malformed stored token) fails before sending.
  Json _make_request(const std::string& method, const std::string& endpoint, const Json& payload = nullptr,
                     const Json& params = nullptr) const;

  // POST /orgs/{org}/copilot/billing/selected_users {"selected_usernames": [...]}.
  Json add_users_to_copilot(const std::string& organization, const std::vector<std::string>& selected_usernames) const;
  // DELETE of the same path with the same body.
  Json remove_users_from_copilot(const std::string& organization,
                                 const std::vector<std::string>& selected_usernames) const;
  // GET /orgs/{org}/copilot/billing/seats with "page" and "per_page" only when given.
  Json get_copilot_seats(const std::string& organization, std::optional<std::int64_t> page = std::nullopt,
                         std::optional<std::int64_t> per_page = std::nullopt) const;

  const auth::BearerTokenAuthentication auth_scheme;

 private:
  std::string base_url_;
};

// "/orgs/" + the organisation as one path segment (vaxo_http::path_segment: "", "." and ".."
// refused with vaxo_core::ValueError) + `tail`.
std::string org_endpoint(const std::string& organization, const std::string& tail);

}  // namespace vaxo_server_plugins::github_copilot_analytics::services
