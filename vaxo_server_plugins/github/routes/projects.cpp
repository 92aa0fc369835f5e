#include "vaxo_server_plugins/github/routes/projects.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/github/entities/project.h"
#include "vaxo_server_plugins/github/helper/projects.h"
#include "vaxo_server_plugins/github/requests/projects.h"
#include "vaxo_server_plugins/github/routes/search_answers.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::github::routes {

using handler::ExposedDefaultHeaders;
using vaxo_core::Json;
using vaxo_model::HandlerResult;

const char* const LIST_PROJECT_ITEMS_DOC =
    "List items in a GitHub Project V2.\n"
    "\n"
    "            Args:\n"
    "                request: Request containing project details and filters\n"
    "                http_headers: HTTP headers\n"
    "\n"
    "            Returns:\n"
    "                Dict containing project items or project summary\n"
    "            ";

const char* const ADD_PROJECT_ITEM_DOC =
    "Add an item to a GitHub Project V2.\n"
    "\n"
    "            Args:\n"
    "                request: Request containing project and item details\n"
    "                http_headers: HTTP headers\n"
    "\n"
    "            Returns:\n"
    "                dict: The newly added project item\n"
    "            ";

const char* const GET_PROJECT_ITEM_DOC =
    "Get a specific item from a GitHub Project V2.\n"
    "\n"
    "            Args:\n"
    "                request: Request containing project and item details\n"
    "                http_headers: HTTP headers\n"
    "\n"
    "            Returns:\n"
    "                dict: The project item data\n"
    "            ";

const char* const UPDATE_PROJECT_ITEM_DOC =
    "Update one or more field values for a GitHub Project V2 item.\n"
    "\n"
    "            Args:\n"
    "                request: Request containing project, item, and field updates\n"
    "                http_headers: HTTP headers\n"
    "\n"
    "            Returns:\n"
    "                dict: The updated project item data\n"
    "            ";

const char* const LIST_PROJECTS_DOC =
    "List projects in a GitHub Organization.\n"
    "\n"
    "            Args:\n"
    "                request: Request containing project details and filters\n"
    "                http_headers: HTTP headers\n"
    "\n"
    "            Returns:\n"
    "                Tuple containing (list of project dictionaries, metadata)\n"
    "            ";

const char* const LIST_PROJECT_FIELDS_DOC =
    "List all fields for a specific organization-owned project.\n"
    "\n"
    "            This endpoint retrieves all custom fields configured for a GitHub Project V2,\n"
    "            including field metadata such as:\n"
    "            - Field ID and name\n"
    "            - Data type (text, number, date, single_select, iteration)\n"
    "            - Options (for single_select fields)\n"
    "            - Configuration (for iteration fields)\n"
    "            - Created and updated timestamps\n"
    "\n"
    "            Args:\n"
    "                request: Request parameters including organization and project_number.\n"
    "                http_headers: HTTP headers containing authentication information.\n"
    "\n"
    "            Returns:\n"
    "                Dictionary containing:\n"
    "                - data: List of field dictionaries\n"
    "                - meta: Pagination metadata (page, limit, total, etc.)\n"
    "            ";

GithubProjectsRoutes::GithubProjectsRoutes(const std::shared_ptr<handler::Router>& router,
                                           const GetAuthScheme& get_auth_scheme,
                                           const std::shared_ptr<vaxo_core::CacheService>& cache) {
  const std::vector<vaxo_model::ParamSpec> params = {"request", "http_headers"};

  // Finished: (page of items or summary, meta). Still running as a job: {"is_processing": true}.
  auto list_project_items = handler::exclude_from_mcp(router->post("/list_project_items")(vaxo_model::route(
      "list_project_items", LIST_PROJECT_ITEMS_DOC, params,
      [get_auth_scheme, cache](const requests::GithubListProjectCardsRequest& request,
                               const ExposedDefaultHeaders& http_headers) -> HandlerResult {
        const AuthSchemePtr auth_scheme = get_auth_scheme(http_headers);
        auto result = helper::get_items_from_project(request.organization, request.number, *auth_scheme, *cache,
                                                     {.force_new = request.force_new.value_or(false),
                                                      .status = request.status,
                                                      .type_ = request.type,
                                                      .page = request.page,
                                                      .per_page = request.per_page,
                                                      .created_at_from = request.created_at_from,
                                                      .created_at_to = request.created_at_to,
                                                      .updated_at_from = request.updated_at_from,
                                                      .updated_at_to = request.updated_at_to,
                                                      .summarize = request.summarize.value_or(false),
                                                      .callback_urls = request.callback_urls,
                                                      .waiting = request.waiting});
        return search_result_or_processing(std::move(result));
      })));
  list_project_items->set_result(
      {.kind = vaxo_model::ResultKind::Type,
       .type = vaxo_model::TypeDesc::union_of({vaxo_model::type_of<std::vector<entities::ProjectItem>>(),
                                               vaxo_model::type_of<helper::ProjectSummary>()})});

  router->post("/add_project_item")(vaxo_model::route(
      "add_project_item", ADD_PROJECT_ITEM_DOC, params,
      [get_auth_scheme](const requests::GithubAddProjectItemRequest& request,
                        const ExposedDefaultHeaders& http_headers) {
        const AuthSchemePtr auth_scheme = get_auth_scheme(http_headers);
        return helper::add_item_to_project(request.organization, request.project_number, request.repository,
                                           request.content_number, std::string(vaxo_model::enum_text(request.content_type)),
                                           *auth_scheme);
      }));

  router->post("/get_project_item")(vaxo_model::route(
      "get_project_item", GET_PROJECT_ITEM_DOC, params,
      [get_auth_scheme, cache](const requests::GithubGetProjectItemRequest& request,
                               const ExposedDefaultHeaders& http_headers) {
        const AuthSchemePtr auth_scheme = get_auth_scheme(http_headers);
        return helper::get_project_item(request.organization, request.project_number, request.item_id, *auth_scheme,
                                        cache.get(), request.force_new.value_or(false));
      }));

  router->post("/update_project_item")(vaxo_model::route(
      "update_project_item", UPDATE_PROJECT_ITEM_DOC, params,
      [get_auth_scheme](const requests::GithubUpdateProjectItemRequest& request,
                        const ExposedDefaultHeaders& http_headers) {
        const AuthSchemePtr auth_scheme = get_auth_scheme(http_headers);
        Json fields = Json::array();
        for (const auto& update : request.fields) fields.push_back(Json{{"id", update.id}, {"value", update.value.value}});
        return helper::update_project_item(request.organization, request.project_number, request.item_id, fields,
                                           *auth_scheme);
      }));

  router->post("/list_projects")(vaxo_model::route(
      "list_projects", LIST_PROJECTS_DOC, params,
      [get_auth_scheme, cache](const requests::GithubListProjectsRequest& request,
                               const ExposedDefaultHeaders& http_headers) {
        const AuthSchemePtr auth_scheme = get_auth_scheme(http_headers);
        return helper::get_projects_list(*auth_scheme, request.organization, cache.get(),
                                         request.force_new.value_or(false),
                                         request.order_by.value_or(requests::OrderByField::NUMBER),
                                         request.direction.value_or(requests::OrderByDirection::DESC),
                                         {.query = request.query, .per_page = request.per_page, .page = request.page});
      }));

  // One map, so the envelope's data holds both the fields and their paging, and its meta is null.
  router->post("/list_project_fields")(vaxo_model::route(
      "list_project_fields_route", LIST_PROJECT_FIELDS_DOC, params,
      [get_auth_scheme, cache](const requests::GithubListProjectFieldsRequest& request,
                               const ExposedDefaultHeaders& http_headers) {
        const AuthSchemePtr auth_scheme = get_auth_scheme(http_headers);
        auto [fields, meta] = helper::list_project_fields(
            request.organization, request.project_number, *auth_scheme, cache.get(),
            {.per_page = request.per_page.value_or(DEFAULT_ITEM_PER_PAGE),
             .before = request.before,
             .after = request.after,
             .force_new = request.force_new.value_or(false)});
        return Json{{"data", std::move(fields)}, {"meta", vaxo_model::dump(meta)}};
      }));
}

}  // namespace vaxo_server_plugins::github::routes
