#pragma once
// Organisation Projects (version 2) routes of the GitHub plug-in, registered in this order:
//   POST /list_project_items    list_project_items         (may answer {"is_processing": true};
//                                                            HTTP only, not an MCP tool)
//   POST /add_project_item      add_project_item
//   POST /get_project_item      get_project_item
//   POST /update_project_item   update_project_item
//   POST /list_projects         list_projects              (data: the page, meta: its paging)
//   POST /list_project_fields   list_project_fields_route  (data: {"data": fields, "meta": paging})
// Each handler takes the caller's GitHub credential first and calls one project operation.
#include <memory>

#include "vaxo_core/cache_service.h"
#include "vaxo_server_plugins/github/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::github::routes {

extern const char* const LIST_PROJECT_ITEMS_DOC;
extern const char* const ADD_PROJECT_ITEM_DOC;
extern const char* const GET_PROJECT_ITEM_DOC;
extern const char* const UPDATE_PROJECT_ITEM_DOC;
extern const char* const LIST_PROJECTS_DOC;
extern const char* const LIST_PROJECT_FIELDS_DOC;

// Github Project Routes.
class GithubProjectsRoutes {
 public:
  // Registers the six routes on `router`. The handlers hold `get_auth_scheme` and, for the
  // item listing, the item read, the project list and the field list, `cache`.
  GithubProjectsRoutes(const std::shared_ptr<handler::Router>& router, const GetAuthScheme& get_auth_scheme,
                       const std::shared_ptr<vaxo_core::CacheService>& cache);
};

}  // namespace vaxo_server_plugins::github::routes
