#pragma once
// Service for making requests to Cursor API: the team's daily usage and its members' spending,
// each one JSON POST with the Basic credential, answered as Cursor's parsed JSON.
#include <cstdint>
#include <optional>
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/cursor_analytics/auth/basic_auth.h"

namespace vaxo_server_plugins::cursor_analytics::services {

class CursorApiService {
 public:
  static constexpr int DEFAULT_TIMEOUT = 10;

  // Keeps the credential and the base URL without its trailing "/" characters.
  CursorApiService(auth::BasicAuthAuthentication auth_scheme, std::string api_url);

  // POST {"startDate", "endDate"} (epoch milliseconds, sent as given) to /teams/daily-usage-data.
  vaxo_core::Json get_daily_usage_data(std::int64_t start_date, std::int64_t end_date) const;
  // POST to /teams/spend the keys "searchTerm", "sortBy", "sortDirection", "page", "pageSize",
  // each only when given ({} when none is).
  vaxo_core::Json get_team_spend(const std::optional<std::string>& search_term = std::nullopt,
                                 const std::optional<std::string>& sort_by = std::nullopt,
                                 const std::optional<std::string>& sort_direction = std::nullopt,
                                 std::optional<std::int64_t> page = std::nullopt,
                                 std::optional<std::int64_t> page_size = std::nullopt) const;

  // One call: the answer's JSON, whatever its kind. Throws vaxo_http::HttpStatusError for a
  // status outside 2xx (redirects are not followed), vaxo_http's time-out and connection
  // errors, and vaxo_http::JsonDecodeError for a body that is not JSON.
  vaxo_core::Json _make_request(const std::string& endpoint, const vaxo_core::Json& payload) const;

  const auth::BasicAuthAuthentication auth_scheme;
  const std::string api_url;
};

}  // namespace vaxo_server_plugins::cursor_analytics::services
