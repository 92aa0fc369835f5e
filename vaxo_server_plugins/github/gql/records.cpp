// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/github/gql/issue.h"
#include "vaxo_server_plugins/github/gql/project.h"
#include "vaxo_server_plugins/github/gql/project_details.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::GQLIssueFilter)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::GQLIssueOrder)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::project::GQLProjectBasic)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::project::GQLProjectItemFieldSingleSelectValue)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::project::GQLProjectItemFieldTextValue)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::project::GQLProjectItemFieldDateValue)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::project::GQLProjectItemFieldNumberValue)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::project::GQLProjectItemBasic)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::gql::project_details::GQLProjectDetails)
