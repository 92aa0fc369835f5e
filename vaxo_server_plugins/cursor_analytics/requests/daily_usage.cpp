#include "vaxo_server_plugins/cursor_analytics/requests/daily_usage.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "vaxo_core/iso8601.h"

namespace vaxo_server_plugins::cursor_analytics::requests {

vaxo_core::DateTime parse_request_date(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return vaxo_core::parse_iso8601_full(text);
  std::string replaced;
  replaced.reserve(text.size() + 5);
  for (char c : text) {
    if (c == 'Z')
      replaced += "+00:00";
    else
      replaced += c;
  }
  return vaxo_core::parse_iso8601_full(replaced);
}

std::int64_t to_epoch_milliseconds(std::string_view text) {
  using namespace std::chrono;
  const vaxo_core::DateTime value = parse_request_date(text);
  double seconds = 0;
  if (value.is_aware()) {
    seconds = static_cast<double>(value.to_sys().time_since_epoch().count()) / 1e6;
  } else {
    const auto day = floor<days>(value.wall);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> clock{value.wall - day};
    std::tm fields{};
    fields.tm_year = static_cast<int>(ymd.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    fields.tm_hour = static_cast<int>(clock.hours().count());
    fields.tm_min = static_cast<int>(clock.minutes().count());
    fields.tm_sec = static_cast<int>(clock.seconds().count());
    fields.tm_isdst = -1;  // the zone's rules decide
    const std::time_t local = std::mktime(&fields);
    seconds = static_cast<double>(local) + static_cast<double>(clock.subseconds().count()) / 1e6;
  }
  return static_cast<std::int64_t>(seconds * 1000.0);
}

void DailyUsageRequest::validate_after() const {
  for (const auto& [name, value] : {std::pair{"start_date", &start_date}, std::pair{"end_date", &end_date}}) {
    try {
      parse_request_date(*value);
    } catch (const std::invalid_argument&) {
      std::throw_with_nested(vaxo_model::ValueError(std::string("Invalid date format for ") + name +
                                                    ": Date must be in ISO 8601 format"));
    }
  }
}

}  // namespace vaxo_server_plugins::cursor_analytics::requests
