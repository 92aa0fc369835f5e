// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/github/requests/collaborators.h"
#include "vaxo_server_plugins/github/requests/commits.h"
#include "vaxo_server_plugins/github/requests/common.h"
#include "vaxo_server_plugins/github/requests/issue.h"
#include "vaxo_server_plugins/github/requests/projects.h"
#include "vaxo_server_plugins/github/requests/pull_requests.h"
#include "vaxo_server_plugins/github/requests/releases.h"
#include "vaxo_server_plugins/github/requests/repositories.h"
#include "vaxo_server_plugins/github/requests/statistics.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GetCollaboratorsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GetCommitsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::SearchCommitsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GithubCursorListRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::CreateIssueRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GQLListIssuesRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GetIssueRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GetIssueCommentsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::AddIssueCommentRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::SearchIssuesRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GithubSearchIssuePrRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GithubProjectBaseRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GithubListProjectCardsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GithubListProjectsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GithubAddProjectItemRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GithubGetProjectItemRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::FieldUpdate)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GithubUpdateProjectItemRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GithubListProjectFieldsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::SearchPullRequestsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GetPullRequestRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GQLListPullRequestsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GetReleasesRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::BasicRepositoryRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::GetContributorsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::SearchContributorsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::requests::StatisticsRequest)
