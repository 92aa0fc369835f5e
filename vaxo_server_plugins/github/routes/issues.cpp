#include "vaxo_server_plugins/github/routes/issues.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/github/entities/plain_record.h"
#include "vaxo_server_plugins/github/gql/issue.h"
#include "vaxo_server_plugins/github/helper/issue_search.h"
#include "vaxo_server_plugins/github/helper/issues.h"
#include "vaxo_server_plugins/github/helper/search.h"
#include "vaxo_server_plugins/github/requests/issue.h"
#include "vaxo_server_plugins/github/routes/search_answers.h"
#include "vaxo_server_plugins/handler/decorators.h"

namespace vaxo_server_plugins::github::routes {

namespace {

using handler::ExposedDefaultHeaders;
using vaxo_core::Json;
using vaxo_model::HandlerResult;
using vaxo_model::ResultInfo;
using vaxo_model::ResultKind;

const char* const kRequestEntry = "request: The request object.";

// A handler whose declared result is `info` rather than the C++ type it returns.
vaxo_model::RouteHandlerPtr declaring(vaxo_model::RouteHandlerPtr handler, ResultInfo info) {
  handler->set_result(std::move(info));
  return handler;
}

}  // namespace

GithubIssuesRoutes::GithubIssuesRoutes(const std::shared_ptr<handler::Router>& router,
                                       const GetAuthScheme& get_auth_scheme,
                                       const std::shared_ptr<vaxo_core::CacheService>& cache) {
  router->post("/create_issue")(vaxo_model::route("create_issue_handler", handler_doc("Create an issue in the repository.", kRequestEntry),
                        {"request", "http_headers"},
                        [get_auth_scheme](const requests::CreateIssueRequest& request,
                                          const ExposedDefaultHeaders& http_headers) {
                          const auto auth_scheme = get_auth_scheme(http_headers);
                          return entities::to_json(helper::create_issue(request.owner, request.repo, *auth_scheme,
                                                                        request.title, request.body, request.assignees,
                                                                        request.labels, request.milestone));
                        }));

  router->post("/get_issue")(declaring(
      vaxo_model::route("get_issue_handler", handler_doc("Get an issue in the repository.", kRequestEntry),
                        {"request", "http_headers"},
                        [get_auth_scheme](const requests::GetIssueRequest& request,
                                          const ExposedDefaultHeaders& http_headers) {
                          const auto auth_scheme = get_auth_scheme(http_headers);
                          return gql::gql_get_issue(*auth_scheme, request.owner, request.repo, request.issue_number);
                        }),
      ResultInfo{}));

  router->post("/list_issues")(vaxo_model::route(
      "list_issues", handler_doc("List all issues in the repository.", kRequestEntry), {"request", "http_headers"},
      [get_auth_scheme](const requests::GQLListIssuesRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = get_auth_scheme(http_headers);
        std::optional<gql::IssueOrderByArg> order_by;
        if (request.order_by) order_by = *request.order_by;
        std::optional<gql::DirectionArg> direction;
        if (request.direction) direction = *request.direction;
        auto [issues, meta] =
            gql::gql_list_issues(*auth_scheme, request.owner, request.repo, order_by, direction, request.per_page,
                                 request.cursor, request.from_last.value_or(false), request.filter_by);
        return std::pair{std::move(issues), std::move(meta)};
      }));

  // The answer is the operation's pair; its declared data is a list and its meta is left open.
  router->post("/list_issues_comments")(declaring(
      vaxo_model::route(
          "list_issues_comments", handler_doc("Get all comments on an issue in a repository.", kRequestEntry),
          {"request", "http_headers"},
          [get_auth_scheme, cache](const requests::GetIssueCommentsRequest& request,
                                   const ExposedDefaultHeaders& http_headers) {
            const auto auth_scheme = get_auth_scheme(http_headers);
            auto [comments, meta] = helper::get_issue_comments(
                request.owner, request.repo, request.issue_number, *auth_scheme, *cache,
                {.force_new = request.force_new.value_or(false),
                 .created_at_from = request.created_at_from,
                 .created_at_to = request.created_at_to,
                 .updated_at_from = request.updated_at_from,
                 .updated_at_to = request.updated_at_to,
                 .per_page = request.per_page,
                 .page = request.page,
                 .order_by = request.order_by,
                 .direction = request.direction});
            return HandlerResult::pair(std::move(comments), std::move(meta));
          }),
      ResultInfo{.kind = ResultKind::Type, .type = vaxo_model::type_of<std::vector<Json>>()}));

  // GitHub's comment as it came, key order kept; declared as a map of text keys.
  router->post("/add_issue_comment")(declaring(
      vaxo_model::route("add_issue_comment", handler_doc("Add a comment to an issue in the repository.", kRequestEntry),
                        {"request", "http_headers"},
                        [get_auth_scheme](const requests::AddIssueCommentRequest& request,
                                          const ExposedDefaultHeaders& http_headers) {
                          const auto auth_scheme = get_auth_scheme(http_headers);
                          return helper::add_issue_comment(request.owner, request.repo, request.issue_number,
                                                           *auth_scheme, request.body);
                        }),
      ResultInfo{.kind = ResultKind::Type, .type = vaxo_model::type_of<std::map<std::string, Json>>()}));

  // Answers the search's result, or {"is_processing": true} while its jobs run in the
  // background (the callback URLs then receive the result).
  handler::exclude_from_mcp(router->post("/search_issues")(vaxo_model::route(
      "search_all_issues", handler_doc("List all issues in the repository.", kRequestEntry),
      {"request", "http_headers"},
      [get_auth_scheme, cache](const requests::SearchIssuesRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = get_auth_scheme(http_headers);
        return merge_answer_or_processing(helper::search_issues_answer(
            *auth_scheme, *cache,
            {.repositories = request.repositories,
             .since = request.since,
             .until = request.until,
             .state = request.state,
             .creator = request.creator,
             .fields = fields_or_response_fields(request.fields, request.response_fields),
             .summarize = request.summarize.value_or(false),
             .sort = request.sort,
             .direction = request.direction,
             .labels = request.labels,
             .assignee = request.assignee,
             .milestone = request.milestone,
             .callback_urls = request.callback_urls,
             .waiting = request.waiting}));
      })));

  router->post("/github_search_issue")(vaxo_model::route(
      "github_search_issue", handler_doc("Search issues in the repository.", kRequestEntry), {"request", "http_headers"},
      [get_auth_scheme](const requests::GithubSearchIssuePrRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = get_auth_scheme(http_headers);
        return search_items_and_total(helper::github_search(
            request.query, helper::SearchType::IS_ISSUE, *auth_scheme,
            {.sort = request.sort ? std::optional<std::string>(request.sort->value) : std::nullopt,
             .order = request.order ? std::optional<std::string>(request.order->value) : std::nullopt,
             .page = request.page,
             .per_page = request.per_page}));
      }));
}

}  // namespace vaxo_server_plugins::github::routes
