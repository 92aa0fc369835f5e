#include "vaxo_server_plugins/github/routes/repositories.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/github/helper/commits.h"
#include "vaxo_server_plugins/github/helper/contributions.h"
#include "vaxo_server_plugins/github/helper/metrics.h"
#include "vaxo_server_plugins/github/helper/repositories.h"
#include "vaxo_server_plugins/github/requests/collaborators.h"
#include "vaxo_server_plugins/github/requests/commits.h"
#include "vaxo_server_plugins/github/requests/releases.h"
#include "vaxo_server_plugins/github/requests/repositories.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::github::routes {

using handler::ExposedDefaultHeaders;
using vaxo_core::Json;
using vaxo_model::HandlerResult;

#define VAXO_GITHUB_ROUTE_DOC(summary)              \
  summary "\n"                                      \
          "\n"                                      \
          "            Args:\n"                     \
          "                request: The request object.\n" \
          "                http_headers: The HTTP headers object.\n" \
          "            "

const char* const GET_COMMITS_DOC = VAXO_GITHUB_ROUTE_DOC(
    "Lists the commits of a repository. The commits can be filtered by various parameters.");
const char* const SEARCH_COMMITS_DOC =
    "Searches the commits of a repository. The commits can be filtered by various parameters.\n"
    "\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers: The HTTP headers object.\n"
    "\n"
    "            Returns:\n"
    "                If background processing is enabled, returns 202 Accepted with a message.\n"
    "                Otherwise, returns the search results.\n"
    "            ";
const char* const GET_COLLABORATORS_DOC = VAXO_GITHUB_ROUTE_DOC("Gets the list of collaborators of a repository.");
const char* const GET_RELEASES_DOC = VAXO_GITHUB_ROUTE_DOC("Lists the releases of a repository.");
const char* const GET_CONTRIBUTORS_DOC = VAXO_GITHUB_ROUTE_DOC("Lists the contributors of a repository.");
const char* const GET_LANGUAGES_DOC = VAXO_GITHUB_ROUTE_DOC("Lists the languages of a repository.");
const char* const SEARCH_CONTRIBUTIONS_DOC = VAXO_GITHUB_ROUTE_DOC("Searches the contributions of a repository.");

#undef VAXO_GITHUB_ROUTE_DOC

namespace {

// The paged listings publish no response model: their pages are passed on as GitHub's reader
// made them.
vaxo_model::RouteHandlerPtr without_declared_result(vaxo_model::RouteHandlerPtr handler) {
  handler->set_result(vaxo_model::ResultInfo{});
  return handler;
}

vaxo_model::RouteHandlerPtr with_declared_result(vaxo_model::RouteHandlerPtr handler, vaxo_model::TypePtr type) {
  vaxo_model::ResultInfo info;
  info.kind = vaxo_model::ResultKind::Type;
  info.type = std::move(type);
  handler->set_result(std::move(info));
  return handler;
}

Json& member(Json& result, const char* key) {
  auto it = result.find(key);
  if (it == result.end()) throw std::logic_error(std::string("commit search result without \"") + key + "\"");
  return *it;
}

}  // namespace

HandlerResult commit_search_answer(Json result, std::vector<std::string> errors) {
  if (auto it = result.find("is_processing"); it != result.end() && it->is_boolean() && it->get<bool>()) {
    Json marker = vaxo_core::object_with_capacity(2);
    marker["is_processing"] = true;
    marker["repositories"] = std::move(member(result, "repositories"));
    return HandlerResult::json(std::move(marker));
  }
  Json meta = vaxo_core::object_with_capacity(4);
  meta["repositories"] = std::move(member(result, "repositories"));
  meta["total"] = member(result, "total_commits");
  auto counts = result.find("author_commit_counts");
  meta["author_summary"] = counts == result.end() ? Json(nullptr) : *counts;
  Json error_list = Json::array();
  for (auto& e : errors) error_list.push_back(std::move(e));
  meta["errors"] = std::move(error_list);
  return HandlerResult::pair(std::move(member(result, "commits")), std::move(meta));
}

GithubRepositoriesRoutes::GithubRepositoriesRoutes(const std::shared_ptr<handler::Router>& router,
                                                   GetAuthScheme get_auth_scheme,
                                                   std::shared_ptr<vaxo_core::CacheService> cache_)
    : cache(std::move(cache_)) {
  const GetAuthScheme auth_of = std::move(get_auth_scheme);

  router->post("/list_commits")(without_declared_result(vaxo_model::route(
      "get_commits", GET_COMMITS_DOC, {"request", "http_headers"},
      [auth_of](const requests::GetCommitsRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = auth_of(http_headers);
        return helper::get_repository_commits(request.owner, request.repo, *auth_scheme,
                                              {.sha = request.sha,
                                               .path = request.path,
                                               .author = request.author,
                                               .since = request.since,
                                               .until = request.until,
                                               .per_page = request.per_page,
                                               .page = request.page});
      })));

  auto search_commits = router->post("/search_commits")(vaxo_model::route(
      "search_commits", SEARCH_COMMITS_DOC, {"request", "http_headers"},
      [auth_of, cache = cache](const requests::SearchCommitsRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = auth_of(http_headers);
        // Without fields of its own the search collects the paths the caller keeps.
        const bool has_fields = request.fields && !request.fields->empty();
        std::optional<std::vector<std::string>> fields;
        if (!has_fields && request.response_fields && !request.response_fields->empty()) {
          fields = *request.response_fields;
        } else if (request.fields) {
          fields = vaxo_model::dump(*request.fields).get<std::vector<std::string>>();
        }
        auto [result, errors] = helper::search_repository_commits(*auth_scheme, {.repositories = request.repositories,
                                                                                .since = request.since,
                                                                                .until = request.until,
                                                                                .author = request.author,
                                                                                .fields = std::move(fields),
                                                                                .summarize = request.summarize.value_or(false),
                                                                                .cache_service = cache.get(),
                                                                                .callback_urls = request.callback_urls,
                                                                                .waiting = request.waiting});
        return commit_search_answer(std::move(result), std::move(errors));
      }));
  handler::exclude_from_mcp(search_commits);

  router->post("/list_collaborators")(without_declared_result(vaxo_model::route(
      "get_collaborators", GET_COLLABORATORS_DOC, {"request", "http_headers"},
      [auth_of](const requests::GetCollaboratorsRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = auth_of(http_headers);
        return helper::get_repository_collaborators(request.owner, request.repo, *auth_scheme,
                                                    {.affiliation = request.affiliation,
                                                     .permission = request.permission,
                                                     .per_page = request.per_page,
                                                     .page = request.page});
      })));

  router->post("/list_releases")(without_declared_result(vaxo_model::route(
      "get_releases", GET_RELEASES_DOC, {"request", "http_headers"},
      [auth_of](const requests::GetReleasesRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = auth_of(http_headers);
        return helper::get_repository_releases(request.owner, request.repo, *auth_scheme, request.per_page,
                                               request.page);
      })));

  router->post("/list_contributors")(without_declared_result(vaxo_model::route(
      "get_contributors", GET_CONTRIBUTORS_DOC, {"request", "http_headers"},
      [auth_of](const requests::GetContributorsRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = auth_of(http_headers);
        // GitHub lists anonymous contributors for anon=true only; false is never sent.
        std::optional<std::string> anon;
        if (request.anon.value_or(false)) anon = "true";
        return helper::get_repository_contributors(
            request.owner, request.repo, *auth_scheme,
            {.anon = std::move(anon), .per_page = request.per_page, .page = request.page});
      })));

  router->post("/list_languages")(with_declared_result(
      vaxo_model::route("get_languages", GET_LANGUAGES_DOC, {"request", "http_headers"},
                        [auth_of](const requests::BasicRepositoryRequest& request,
                                  const ExposedDefaultHeaders& http_headers) {
                          const auto auth_scheme = auth_of(http_headers);
                          return helper::get_repository_languages(request.owner, request.repo, *auth_scheme);
                        }),
      vaxo_model::TypeDesc::map_of(vaxo_model::TypeDesc::any())));

  router->post("/search_contributions")(with_declared_result(
      vaxo_model::route(
          "search_contributions", SEARCH_CONTRIBUTIONS_DOC, {"request", "http_headers"},
          [auth_of](const requests::SearchContributorsRequest& request, const ExposedDefaultHeaders& http_headers) {
            const auto auth_scheme = auth_of(http_headers);
            return helper::search_contributors(*auth_scheme, request.repositories, request.name, request.since,
                                               request.until);
          }),
      vaxo_model::type_of<helper::ContributionStats>()));
}

}  // namespace vaxo_server_plugins::github::routes
