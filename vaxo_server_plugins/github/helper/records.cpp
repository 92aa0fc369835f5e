// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/github/helper/contribution_stats.h"
#include "vaxo_server_plugins/github/helper/contributor_search.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::github::helper::UserCommitContribution)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::helper::UserIssueContribution)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::helper::UserPullRequestContribution)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::helper::UserPullRequestReviewContribution)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::helper::UserCommitContributionAggregate)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::helper::UserIssueContributionAggregate)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::helper::UserPullRequestContributionAggregate)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::helper::UserPullRequestReviewContributionAggregate)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::helper::UserContributionStats)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::helper::ContributionStats)
