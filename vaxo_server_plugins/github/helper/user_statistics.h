#pragma once
// Contribution statistics of GitHub users over one period: for users named by the caller or for
// every member of an organisation, one aggregate per requested kind (commits, issues, pull
// requests, pull-request reviews), each with its per-repository breakdown. With an organisation
// named, every user's contributions are counted in that organisation only.
//
//   auto stats = get_user_statistics(auth, cache, "2025-01-01", "2025-01-31",
//                                    {gql::FragmentTypes::ISSUE}, "acme", Json());
//   Json body = vaxo_model::dump(stats);   // {"octocat": {"commits_stats": null, ...}, ...}
//
// Fetches nothing itself: the member list (helper/repositories.h), the organisation's node id
// (helper/organization.h) and each user's contributions (gql/contributions.h) come from their
// own cached readers, so a repeated call is answered from the cache.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/gql/contributions.h"
#include "vaxo_server_plugins/github/helper/contribution_stats.h"

namespace vaxo_server_plugins::github::helper {

// Login -> statistics, in the order of each login's first place in the user list.
using UserStatisticsMap = vaxo_model::OrderedMap<UserContributionStats>;

// The statistics of each user between `since` and `until` (a date "YYYY-MM-DD" or an ISO 8601
// date-time, passed on unchanged to the contributions reader).
//
// `statistics`: the kinds to compute, in order; empty means COMMIT, ISSUE, PULL_REQUEST,
// PULL_REQUEST_REVIEW. Each user's record has the aggregate of every requested kind and null
// for the others; a kind named twice is computed twice (the later result stands).
// `organization`: none or "" for no organisation.
// `username`: one login (a JSON text), a list of logins (a JSON array of texts), or empty (null,
// "" or []): the users are then the organisation's members, in GitHub's order. Logins given are
// the users whatever `organization` holds; the organisation still restricts their
// contributions. A login that stands twice keeps its first place and takes the later record.
//
// Users are done one after another; a failure ends the whole call (users done before it stay
// in the cache). Throws std::invalid_argument "Either username or organization must be
// provided" when both are empty, before any request or cache access, and when `username` is
// neither a text nor a list of texts; otherwise what get_organization_members,
// get_organization_node_id_from_name, gql::get_user_contributions and the aggregate calculators
// throw.
UserStatisticsMap get_user_statistics(const auth::AuthenticationScheme& auth_scheme,
                                      vaxo_core::CacheService& cache_service, std::string_view since,
                                      std::string_view until, const std::vector<gql::FragmentTypes>& statistics,
                                      const std::optional<std::string>& organization, const Json& username);

}  // namespace vaxo_server_plugins::github::helper
