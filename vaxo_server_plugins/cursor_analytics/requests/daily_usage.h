#pragma once
// Body of POST "/get_daily_usage", and the reading of its dates into epoch milliseconds.
#include <cstdint>
#include <string>
#include <string_view>

#include "vaxo_core/datetime.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::cursor_analytics::requests {

// A text ending with "Z" has every "Z" replaced by "+00:00"; then vaxo_core::parse_iso8601_full
// reads it. Throws std::invalid_argument for a text it refuses.
vaxo_core::DateTime parse_request_date(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00Z of a date text: a text with an offset is that
// instant; one without (a bare date is its midnight) is civil time in the process's local time
// zone (mktime, so TZ holds). The seconds, as a double, times 1000 in double precision,
// truncated toward zero (so 2004-08-09T21:35:34.567Z gives ...566). Throws as
// parse_request_date.
std::int64_t to_epoch_milliseconds(std::string_view text);

// Request model for getting daily usage data. The dates stay the texts sent.
struct DailyUsageRequest : handler::BaseRequestModel {
  std::string start_date;
  std::string end_date;

  // Validate date format: each date in turn must read as parse_request_date reads it; the
  // first that does not refuses the record ("Invalid date format for <field>: Date must be in
  // ISO 8601 format").
  void validate_after() const;

  VAXO_RECORD_DECL(DailyUsageRequest, handler::BaseRequestModel, "Request model for getting daily usage data.",
              VAXO_FIELD(start_date, "Start date in ISO 8601 format (e.g., '2021-01-01T00:00:00Z')").required(),
              VAXO_FIELD(end_date, "End date in ISO 8601 format (e.g., '2021-01-02T00:00:00Z')").required());
};

}  // namespace vaxo_server_plugins::cursor_analytics::requests
