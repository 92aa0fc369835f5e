#include "vaxo_server_plugins/cursor_analytics/routes/analytics.h"

#include <utility>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/common/remote/outside_error.h"
#include "vaxo_server_plugins/cursor_analytics/requests/daily_usage.h"
#include "vaxo_server_plugins/cursor_analytics/requests/team_spend.h"
#include "vaxo_server_plugins/cursor_analytics/services/cursor_api.h"

namespace vaxo_server_plugins::cursor_analytics::routes {

namespace {

// The outside service named in the answer of a failed call (common/remote/outside_error.h).
constexpr const char* kCursor = "Cursor";

const char* const kGetDailyUsageDoc =
    "Get daily usage data from Cursor API.\n"
    "\n"
    "            Args:\n"
    "                request: The daily usage request\n"
    "                headers: HTTP headers\n"
    "\n"
    "            Returns:\n"
    "                Daily usage data\n"
    "            ";

const char* const kGetTeamSpendDoc =
    "Get team spending data from Cursor API.\n"
    "\n"
    "            Args:\n"
    "                request: The team spend request\n"
    "                headers: HTTP headers\n"
    "\n"
    "            Returns:\n"
    "                Team spending data\n"
    "            ";

template <class Choice>
std::optional<std::string> choice_text(const std::optional<Choice>& choice) {
  if (!choice) return std::nullopt;
  return choice->value;
}

}  // namespace

CursorAnalyticsRoutes::CursorAnalyticsRoutes(std::shared_ptr<handler::Router> router_, GetAuthScheme get_auth_scheme_,
                                             GetApiUrl get_api_url_)
    : router(std::move(router_)), get_auth_scheme(std::move(get_auth_scheme_)), get_api_url(std::move(get_api_url_)) {
  _init_routes();
}

void CursorAnalyticsRoutes::_init_routes() {
  router->post("/get_daily_usage")(vaxo_model::route(
      "get_daily_usage", kGetDailyUsageDoc, {"request", "headers"},
      [get_auth_scheme = get_auth_scheme, get_api_url = get_api_url](const requests::DailyUsageRequest& request,
                                                                      const handler::ExposedDefaultHeaders& headers) {
        const std::int64_t start_date_ms = requests::to_epoch_milliseconds(request.start_date);
        const std::int64_t end_date_ms = requests::to_epoch_milliseconds(request.end_date);
        const services::CursorApiService service(get_auth_scheme(headers), get_api_url(headers));
        return common::remote::call_outside(
            kCursor, [&] { return service.get_daily_usage_data(start_date_ms, end_date_ms); });
      }));
  router->post("/get_team_spend")(vaxo_model::route(
      "get_team_spend", kGetTeamSpendDoc, {"request", "headers"},
      [get_auth_scheme = get_auth_scheme, get_api_url = get_api_url](const requests::TeamSpendRequest& request,
                                                                      const handler::ExposedDefaultHeaders& headers) {
        const services::CursorApiService service(get_auth_scheme(headers), get_api_url(headers));
        return common::remote::call_outside(kCursor, [&] {
          return service.get_team_spend(request.search_term, choice_text(request.sort_by),
                                        choice_text(request.sort_direction), request.page, request.page_size);
        });
      }));
}

}  // namespace vaxo_server_plugins::cursor_analytics::routes
