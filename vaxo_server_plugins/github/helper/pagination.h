#pragma once
// The page meta of one page of a GitHub REST list, from the page links of its "Link" header.
//
//   auto answer = send_request_to_github(auth, path, params, Json::object());
//   Json meta = create_github_pagination_meta(answer.pages, 30, 1, answer.data.size(), path, params, auth);
//   // {"page": 1, "limit": 30, "total": 132, "total_page": 5, "has_next": true, "has_prev": false}
//
// GitHub sends no item count; the total is (last page - 1) x page size + the items of the last
// page, which is read once with the caller's query when the page in hand is not the last.
#include <cstdint>
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"

namespace vaxo_server_plugins::github::helper {

using vaxo_core::Json;

// `link_header_pages` is the pages map of the answer (GithubAPIResponse::pages); `params` the
// query of that request (a JSON object), copied with "per_page" and "page" replaced for the read
// of the last page; `body` and `method` go with that read. A "last" entry that is no page number
// counts as absent. Throws vaxo_core::ValueError "params must be a dictionary" when `params` is
// no object (before any request), and whatever send_request_to_github throws for the extra read.
Json create_github_pagination_meta(const Json& link_header_pages, std::int64_t per_page, std::int64_t current_page,
                                   std::int64_t current_page_total_data, const std::string& path, const Json& params,
                                   const auth::AuthenticationScheme& auth_scheme, const Json& body = Json::object(),
                                   const std::string& method = "GET");

}  // namespace vaxo_server_plugins::github::helper
