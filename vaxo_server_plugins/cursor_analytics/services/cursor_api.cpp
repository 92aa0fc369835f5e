#include "vaxo_server_plugins/cursor_analytics/services/cursor_api.h"

#include <utility>

#include "vaxo_http/client.h"
#include "vaxo_server_plugins/cursor_analytics/constants.h"

namespace vaxo_server_plugins::cursor_analytics::services {

using vaxo_core::Json;

namespace {

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

CursorApiService::CursorApiService(auth::BasicAuthAuthentication auth_scheme_, std::string api_url_)
    : auth_scheme(std::move(auth_scheme_)), api_url(without_trailing_slashes(std::move(api_url_))) {}

Json CursorApiService::_make_request(const std::string& endpoint, const Json& payload) const {
  vaxo_http::Options options;
  for (const auto& [name, value] : auth_scheme.to_headers()) options.header(name, value);
  options.timeout = std::chrono::seconds(DEFAULT_TIMEOUT);
  options.raise_for_status = true;
  return vaxo_http::Client().post(api_url + endpoint, vaxo_http::Body::json(payload), options).json();
}

Json CursorApiService::get_daily_usage_data(std::int64_t start_date, std::int64_t end_date) const {
  Json body = Json::object();
  body["startDate"] = start_date;
  body["endDate"] = end_date;
  return _make_request(kDailyUsagePath, body);
}

Json CursorApiService::get_team_spend(const std::optional<std::string>& search_term,
                                      const std::optional<std::string>& sort_by,
                                      const std::optional<std::string>& sort_direction, std::optional<std::int64_t> page,
                                      std::optional<std::int64_t> page_size) const {
  Json body = Json::object();
  if (search_term) body["searchTerm"] = *search_term;
  if (sort_by) body["sortBy"] = *sort_by;
  if (sort_direction) body["sortDirection"] = *sort_direction;
  if (page) body["page"] = *page;
  if (page_size) body["pageSize"] = *page_size;
  return _make_request(kTeamSpendPath, body);
}

}  // namespace vaxo_server_plugins::cursor_analytics::services
