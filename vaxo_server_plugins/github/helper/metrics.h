#pragma once
// Statistics of one repository over GitHub's REST API: contributors' weekly activity, the last
// year of commit activity, the weekly commit counts of the owner and of everyone, and the
// paged contributor list. GitHub's JSON passes through unchanged.
//
//   auto [weeks, status] = get_last_year_commit_activity("acme", "api", auth);
//   if (status == 202) { /* GitHub is still computing; ask again later */ }
//
// Owner and repository name each become one path segment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"

namespace vaxo_server_plugins::github::helper {

using vaxo_core::Json;

// GitHub's answer and its status; the answer is null when the status is 202 (GitHub is still
// computing the statistics), whatever body came with it.
using StatisticsResult = std::pair<Json, int>;

// GET repos/{owner}/{repo}/stats/contributors. Throws what send_request_to_github throws
// (vaxo_http::HttpStatusError for an error status).
StatisticsResult get_all_contributor_commit_activity(std::string_view owner, std::string_view repo,
                                                     const auth::AuthenticationScheme& auth_scheme);
// GET repos/{owner}/{repo}/stats/commit_activity. Throws as above.
StatisticsResult get_last_year_commit_activity(std::string_view owner, std::string_view repo,
                                               const auth::AuthenticationScheme& auth_scheme);
// GET repos/{owner}/{repo}/stats/participation. Throws as above.
StatisticsResult get_weekly_commit_count(std::string_view owner, std::string_view repo,
                                         const auth::AuthenticationScheme& auth_scheme);

struct GetRepositoryContributorsOptions {
  std::optional<std::string> anon;  // "true" to list anonymous contributors too
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;
};

// GET repos/{owner}/{repo}/contributors with the query anon (when given), per_page (held within
// 1..100, 30 when absent or 0), page (at least 1). Answers GitHub's list unchanged and its page
// meta. Throws what send_request_to_github and create_github_pagination_meta throw, and
// vaxo_core::ValueError for an answer that is no list.
std::pair<Json, Json> get_repository_contributors(std::string_view owner, std::string_view repo,
                                                  const auth::AuthenticationScheme& auth_scheme,
                                                  const GetRepositoryContributorsOptions& options = {});

}  // namespace vaxo_server_plugins::github::helper
