#pragma once
// The GitHub statistics routes, in registration order (path, handler = MCP tool "github_" +
// handler):
//   /get_all_contributor_commit_activity   get_all_contributor_commit_activities
//   /get_the_last_year_of_commit_activity  get_commit_activity
//   /get_weekly_commit_count               get_weekly_commit_counts
//   /get_user_contribution_statistics      get_user_contribution_statistics
// The first three answer GitHub's statistics with GitHub's status, so a 202 ("still
// computing", data null) reaches the caller as a 202.
#include <memory>
#include <string>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::github::routes {

extern const char* const GET_ALL_CONTRIBUTOR_COMMIT_ACTIVITIES_DOC;
extern const char* const GET_COMMIT_ACTIVITY_DOC;
extern const char* const GET_WEEKLY_COMMIT_COUNTS_DOC;
extern const char* const GET_USER_CONTRIBUTION_STATISTICS_DOC;

class GithubMetricsRoutes {
 public:
  // Registers the four routes on `router`; `cache_service` serves the contribution statistics.
  GithubMetricsRoutes(const std::shared_ptr<handler::Router>& router, GetAuthScheme get_auth_scheme,
                      std::shared_ptr<vaxo_core::CacheService> cache_service);

  // A pruned copy of `obj` (never changed). Full exclusion (`detailed_exclusion_only` false):
  // every "breakdown" key is left out, at any depth. Detailed exclusion: "breakdown" stays, but
  // inside its list each entry keeps only its plain values, with "issue_numbers" and
  // "pull_request_numbers" lists emptied (any other map or list value is left out, and list
  // items of the breakdown list are dropped). Values other than maps and lists come back as
  // they are.
  static vaxo_core::Json exclude_breakdowns(const vaxo_core::Json& obj, bool detailed_exclusion_only = false,
                                            bool in_breakdown = false);
};

// The local date `days_back` days before now, as "YYYY-MM-DD".
std::string local_date_days_ago(int days_back);

}  // namespace vaxo_server_plugins::github::routes
