#include "vaxo_server_plugins/github/routes/metrics.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "vaxo_json/object_builder.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/github/helper/contributions.h"
#include "vaxo_server_plugins/github/helper/metrics.h"
#include "vaxo_server_plugins/github/requests/repositories.h"
#include "vaxo_server_plugins/github/requests/statistics.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_web/response.h"

namespace vaxo_server_plugins::github::routes {

using handler::ExposedDefaultHeaders;
using vaxo_core::Json;

const char* const GET_ALL_CONTRIBUTOR_COMMIT_ACTIVITIES_DOC =
    "Returns the commit activity of all contributors of a repository.\n"
    "\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers: The headers.\n"
    "\n"
    "            Returns:\n"
    "                Any: The commit activity of all contributors.\n"
    "            ";
const char* const GET_COMMIT_ACTIVITY_DOC =
    "Returns the last year of commit activity grouped by `week`.\n"
    "\n"
    "            The days array is a group of commits per day, starting on `Sunday`.\n"
    "\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers: The HTTP headers object.\n"
    "            ";
const char* const GET_WEEKLY_COMMIT_COUNTS_DOC =
    "Returns the weekly commit count of a repository.\n"
    "\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers: The headers.\n"
    "\n"
    "            Returns:\n"
    "                Any: The weekly commit count.\n"
    "            ";
const char* const GET_USER_CONTRIBUTION_STATISTICS_DOC =
    "Returns the contribution statistics of a user.\n"
    "\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers: The HTTP headers object.\n"
    "\n"
    "            Returns:\n"
    "                dict: The contribution statistics of a user mapped to their username.\n"
    "            ";

namespace {

using StatisticsReader = helper::StatisticsResult (*)(std::string_view, std::string_view,
                                                      const auth::AuthenticationScheme&);

// GitHub's statistics as a finished response carrying GitHub's status (202: data null).
vaxo_model::RouteHandlerPtr repository_statistics_route(const char* name, const char* doc, const GetAuthScheme& auth_of,
                                                        StatisticsReader read) {
  auto handler = vaxo_model::route(
      name, doc, {"request", "http_headers"},
      [auth_of, read](const requests::BasicRepositoryRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = auth_of(http_headers);
        auto [data, status_code] = read(request.owner, request.repo, *auth_scheme);
        vaxo_web::Response response;
        response.status = status_code;
        response.json_content = std::move(data);
        return response;
      });
  handler->set_result(vaxo_model::ResultInfo{});  // any value
  return handler;
}

}  // namespace

std::string local_date_days_ago(int days_back) {
  // Calendar days on the local date, so a change of daylight-saving time moves nothing.
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  const std::chrono::year_month_day today{std::chrono::year{local.tm_year + 1900},
                                          std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                          std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  const std::chrono::year_month_day then{std::chrono::sys_days{today} - std::chrono::days{days_back}};
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(then.year()),
                              static_cast<unsigned>(then.month()), static_cast<unsigned>(then.day()));
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

GithubMetricsRoutes::GithubMetricsRoutes(const std::shared_ptr<handler::Router>& router, GetAuthScheme get_auth_scheme,
                                         std::shared_ptr<vaxo_core::CacheService> cache_service) {
  const GetAuthScheme auth_of = std::move(get_auth_scheme);

  router->post("/get_all_contributor_commit_activity")(
      repository_statistics_route("get_all_contributor_commit_activities", GET_ALL_CONTRIBUTOR_COMMIT_ACTIVITIES_DOC,
                                  auth_of, &helper::get_all_contributor_commit_activity));
  router->post("/get_the_last_year_of_commit_activity")(repository_statistics_route(
      "get_commit_activity", GET_COMMIT_ACTIVITY_DOC, auth_of, &helper::get_last_year_commit_activity));
  router->post("/get_weekly_commit_count")(repository_statistics_route(
      "get_weekly_commit_counts", GET_WEEKLY_COMMIT_COUNTS_DOC, auth_of, &helper::get_weekly_commit_count));

  auto statistics = vaxo_model::route(
      "get_user_contribution_statistics", GET_USER_CONTRIBUTION_STATISTICS_DOC, {"request", "http_headers"},
      [auth_of, cache_service](const requests::StatisticsRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto auth_scheme = auth_of(http_headers);
        const std::string since =
            request.since && !request.since->empty() ? *request.since : local_date_days_ago(7);
        const std::string until =
            request.until && !request.until->empty() ? *request.until : local_date_days_ago(0);
        const Json username = request.username ? vaxo_model::dump(*request.username) : Json(nullptr);
        const auto stats =
            helper::get_user_statistics(*auth_scheme, *cache_service, since, until,
                                        request.statistics.value_or(std::vector<requests::FragmentTypes>{}),
                                        request.organization, username);

        const bool exclude_breakdown = request.exclude_breakdown.value_or(false);
        const bool exclude_detailed_breakdown = request.exclude_detailed_breakdown.value_or(false);
        Json out = vaxo_model::dump(stats);
        if (!exclude_breakdown && !exclude_detailed_breakdown) return out;
        const bool detailed_exclusion_only = exclude_detailed_breakdown && !exclude_breakdown;
        for (auto& [user, record] : out.items()) record = exclude_breakdowns(record, detailed_exclusion_only);
        return out;
      });
  vaxo_model::ResultInfo declared;
  declared.kind = vaxo_model::ResultKind::Type;
  declared.type = vaxo_model::TypeDesc::map_of(vaxo_model::TypeDesc::union_of(
      {vaxo_model::type_of<helper::UserContributionStats>(), vaxo_model::TypeDesc::map_of(vaxo_model::TypeDesc::any())}));
  statistics->set_result(std::move(declared));
  router->post("/get_user_contribution_statistics")(statistics);
}

Json GithubMetricsRoutes::exclude_breakdowns(const Json& obj, bool detailed_exclusion_only, bool in_breakdown) {
  if (obj.is_object()) {
    vaxo_json::ObjectBuilder out(obj.size());
    for (const auto& [key, value] : obj.items()) {
      if (key == "breakdown") {
        if (detailed_exclusion_only) out.set(key, exclude_breakdowns(value, true, true));
        continue;
      }
      out.set(key, exclude_breakdowns(value, detailed_exclusion_only, in_breakdown));
    }
    return out.take();
  }
  if (!obj.is_array()) return obj;
  Json out = Json::array();
  if (in_breakdown && detailed_exclusion_only) {
    for (const auto& item : obj) {
      if (item.is_array()) continue;
      if (!item.is_object()) {
        out.push_back(item);
        continue;
      }
      vaxo_json::ObjectBuilder entry(item.size());
      for (const auto& [key, value] : item.items()) {
        const bool number_list_key = key == "pull_request_numbers" || key == "issue_numbers";
        if (value.is_structured() && !number_list_key) continue;
        entry.set(key, number_list_key && value.is_array() ? Json::array() : value);
      }
      out.push_back(entry.take());
    }
    return out;
  }
  for (const auto& item : obj) out.push_back(exclude_breakdowns(item, detailed_exclusion_only, in_breakdown));
  return out;
}

}  // namespace vaxo_server_plugins::github::routes
