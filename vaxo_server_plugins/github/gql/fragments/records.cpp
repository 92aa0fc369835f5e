// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/github/gql/fragments/issue.h"
#include "vaxo_server_plugins/github/gql/fragments/issue_project_details.h"
#include "vaxo_server_plugins/github/gql/fragments/issue_simple.h"
#include "vaxo_server_plugins/github/gql/fragments/label.h"
#include "vaxo_server_plugins/github/gql/fragments/milestone.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request_project_details.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request_simple.h"
#include "vaxo_server_plugins/github/gql/fragments/repository.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::fragments::GQLIssue)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::fragments::GQLIssueProjectDetails)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::fragments::GQLIssueSimple)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::fragments::GQLLabel)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::fragments::GQLMilestone)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::fragments::GQLPullRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::fragments::GQLPullRequestProjectDetails)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::fragments::GQLPullRequestSimple)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::fragments::GQLRepository)
