#include "vaxo_server_plugins/github/routes/pull_requests.h"

#include <string>
#include <utility>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/github/gql/pull_request.h"
#include "vaxo_server_plugins/github/helper/pull_requests.h"
#include "vaxo_server_plugins/github/helper/search.h"
#include "vaxo_server_plugins/github/requests/issue.h"
#include "vaxo_server_plugins/github/requests/pull_requests.h"
#include "vaxo_server_plugins/github/routes/search_answers.h"
#include "vaxo_server_plugins/handler/decorators.h"

namespace vaxo_server_plugins::github::routes {

namespace {

using handler::ExposedDefaultHeaders;

const char* const kListingEntry = "request: The request model containing pull request listing details.";
const char* const kSearchEntry = "request: The request model containing pull request search details.";

}  // namespace

GithubPullRequestsRoutes::GithubPullRequestsRoutes(const std::shared_ptr<handler::Router>& router,
                                                   const GetAuthScheme& get_auth_scheme,
                                                   const std::shared_ptr<vaxo_core::CacheService>& cache) {
  router->post("/list_pull_requests")(vaxo_model::route(
      "list_pull_requests", handler_doc("Lists the pull requests of a repository.", kListingEntry),
      {"request", "http_headers"},
      [get_auth_scheme](const requests::GQLListPullRequestsRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = get_auth_scheme(http_headers);
        auto [pull_requests, meta] = gql::gql_list_pull_requests(*auth_scheme, request.owner, request.repo,
                                                                 {.states = request.states,
                                                                  .labels = request.labels,
                                                                  .head = request.head,
                                                                  .base = request.base,
                                                                  .per_page = request.per_page,
                                                                  .cursor = request.cursor,
                                                                  .from_last = request.from_last.value_or(false),
                                                                  .order_by = request.order_by,
                                                                  .direction = request.direction});
        return std::pair{std::move(pull_requests), std::move(meta)};
      }));

  // Answers the search's result, or {"is_processing": true} while its jobs run in the
  // background (the callback URLs then receive the result).
  handler::exclude_from_mcp(router->post("/search_pull_requests")(vaxo_model::route(
      "search_pr", handler_doc("Searches the pull requests of a repository.", kSearchEntry), {"request", "http_headers"},
      [get_auth_scheme, cache](const requests::SearchPullRequestsRequest& request,
                               const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = get_auth_scheme(http_headers);
        return merge_answer_or_processing(helper::search_pull_requests_answer(
            *auth_scheme, *cache,
            {.repositories = request.repositories,
             .merged = request.merged,
             .draft = request.draft,
             .author = request.author,
             .labels = request.labels,
             .since = request.since,
             .until = request.until,
             .state = request.state,
             .sort = request.sort,
             .direction = request.direction,
             .fields = fields_or_response_fields(request.fields, request.response_fields),
             .summarize = request.summarize.value_or(false),
             .callback_urls = request.callback_urls,
             .waiting = request.waiting}));
      })));

  router->post("/get_pull")(vaxo_model::route(
      "get_pull", handler_doc("Get on pull request of a repository.", kListingEntry), {"request", "http_headers"},
      [get_auth_scheme](const requests::GetPullRequestRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = get_auth_scheme(http_headers);
        return gql::gql_get_pull_request(*auth_scheme, request.owner, request.repo, request.pull_number);
      }));

  router->post("/github_search_pr")(vaxo_model::route(
      "github_search_pr", handler_doc("Search pull requests in the repository.", "request: The request object."),
      {"request", "http_headers"},
      [get_auth_scheme](const requests::GithubSearchIssuePrRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = get_auth_scheme(http_headers);
        return search_items_and_total(helper::github_search(
            request.query, helper::SearchType::IS_PR, *auth_scheme,
            {.sort = request.sort ? std::optional<std::string>(request.sort->value) : std::nullopt,
             .order = request.order ? std::optional<std::string>(request.order->value) : std::nullopt,
             .page = request.page,
             .per_page = request.per_page}));
      }));
}

}  // namespace vaxo_server_plugins::github::routes
