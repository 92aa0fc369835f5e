#pragma once
// The GitHub plug-in's pull-request routes, in registration order:
//   POST /list_pull_requests    list_pull_requests   GraphQL: one cursor page of pull requests
//   POST /search_pull_requests  search_pr            the pull-request search of many
//                                                    repositories (may run as jobs; not an MCP tool)
//   POST /get_pull              get_pull             GraphQL: one pull request
//   POST /github_search_pr      github_search_pr     GitHub's search, pull requests only
#include <memory>

#include "vaxo_core/cache_service.h"
#include "vaxo_server_plugins/github/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::github::routes {

// Github Pull Requests Route.
class GithubPullRequestsRoutes {
 public:
  // Registers the four routes on `router`; the handlers keep `get_auth_scheme` and `cache`.
  GithubPullRequestsRoutes(const std::shared_ptr<handler::Router>& router, const GetAuthScheme& get_auth_scheme,
                           const std::shared_ptr<vaxo_core::CacheService>& cache);
};

}  // namespace vaxo_server_plugins::github::routes
