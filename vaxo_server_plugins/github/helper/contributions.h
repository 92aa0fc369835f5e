#pragma once
// The contribution statistics of GitHub users, in one include:
// - contribution_stats.h: the per-repository rows, the four aggregates and UserContributionStats,
//   with the four _calculate_*_aggregate builders;
// - user_statistics.h: get_user_statistics (per-user aggregates over a period, for named users or
//   an organisation's members, read through gql/contributions.h and the host cache);
// - contributor_search.h: the older REST search (search_contributors) with its ContributionStats
//   answer, resolving a name, login or e-mail through user_resolution.h;
// - activity_counts.h / contribution_dates.h: the per-repository commit, pull-request and issue
//   counts of that search and the time-stamp helpers they use;
// - contribution_constants.h: the status codes and similarity thresholds they share.
#include "vaxo_server_plugins/github/helper/activity_counts.h"
#include "vaxo_server_plugins/github/helper/contribution_constants.h"
#include "vaxo_server_plugins/github/helper/contribution_dates.h"
#include "vaxo_server_plugins/github/helper/contribution_stats.h"
#include "vaxo_server_plugins/github/helper/contributor_search.h"
#include "vaxo_server_plugins/github/helper/user_resolution.h"
#include "vaxo_server_plugins/github/helper/user_statistics.h"
