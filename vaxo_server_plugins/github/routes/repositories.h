#pragma once
// The GitHub repository routes, in registration order (path, handler = MCP tool "github_" +
// handler):
//   /list_commits          get_commits           page of commits + page meta
//   /search_commits        search_commits        commits of many repositories (HTTP only; may
//                                                answer {"is_processing": true, "repositories"})
//   /list_collaborators    get_collaborators     page of collaborators + page meta
//   /list_releases         get_releases          page of releases + page meta
//   /list_contributors     get_contributors      GitHub's contributor objects + page meta
//   /list_languages        get_languages         GitHub's map of language to bytes
//   /search_contributions  search_contributions  one person's contribution figures, or a text
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/json.h"
#include "vaxo_model/route.h"
#include "vaxo_server_plugins/github/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::github::routes {

extern const char* const GET_COMMITS_DOC;
extern const char* const SEARCH_COMMITS_DOC;
extern const char* const GET_COLLABORATORS_DOC;
extern const char* const GET_RELEASES_DOC;
extern const char* const GET_CONTRIBUTORS_DOC;
extern const char* const GET_LANGUAGES_DOC;
extern const char* const SEARCH_CONTRIBUTIONS_DOC;

// Github Repo Routes.
class GithubRepositoriesRoutes {
 public:
  // Registers the seven routes on `router`. Every handler first asks `get_auth_scheme` for the
  // caller's credential and then makes one call with it; nothing is caught.
  GithubRepositoriesRoutes(const std::shared_ptr<handler::Router>& router, GetAuthScheme get_auth_scheme,
                           std::shared_ptr<vaxo_core::CacheService> cache);

  // Where the commit search keeps its per-repository commits and callback URLs.
  const std::shared_ptr<vaxo_core::CacheService> cache;
};

// The answer of "/search_commits" from the search's (result, errors): the processing marker
// {"is_processing": true, "repositories"} (data only) while the work goes on, else the commits
// as data and {"repositories", "total", "author_summary", "errors"} as meta. A result map
// without "commits", "repositories" or "total_commits" throws.
vaxo_model::HandlerResult commit_search_answer(vaxo_core::Json result, std::vector<std::string> errors);

}  // namespace vaxo_server_plugins::github::routes
