#pragma once
// The GitHub plug-in's issue routes, in registration order:
//   POST /create_issue          create_issue_handler   REST: a new issue
//   POST /get_issue             get_issue_handler      GraphQL: one issue
//   POST /list_issues           list_issues            GraphQL: one cursor page of issues
//   POST /list_issues_comments  list_issues_comments   REST: one page of an issue's comments
//   POST /add_issue_comment     add_issue_comment      REST: a new comment
//   POST /search_issues         search_all_issues      the issue search of many repositories
//                                                      (may run as jobs; not an MCP tool)
//   POST /github_search_issue   github_search_issue    GitHub's search, issues only
// Every handler first asks the credential function for the caller's GitHub credential, then
// makes one GitHub call with it.
#include <memory>

#include "vaxo_core/cache_service.h"
#include "vaxo_server_plugins/github/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::github::routes {

// Github Issues Route.
class GithubIssuesRoutes {
 public:
  // Registers the seven routes on `router`; the handlers keep `get_auth_scheme` and `cache`.
  GithubIssuesRoutes(const std::shared_ptr<handler::Router>& router, const GetAuthScheme& get_auth_scheme,
                     const std::shared_ptr<vaxo_core::CacheService>& cache);
};

}  // namespace vaxo_server_plugins::github::routes
