#pragma once
// The date check of the Docs comment requests, also used by the Drive permission requests.
#include <optional>
#include <string>

#include "vaxo_core/datetime.h"

namespace vaxo_server_plugins::google_docs::requests {

// Null for a null or empty `date` (no check). Otherwise the date-time that `date` denotes as an
// ISO 8601 date or date-time (vaxo_core/iso8601.h: a calendar or week date, optionally one
// separator and a time of day with an optional fraction and "Z" or numeric offset; every
// RFC 3339 date-time but a leap second), aware when the text has an offset. No range check
// (past and future dates pass). Throws vaxo_core::ValueError("Date must be in RFC 3339
// format") for any other text.
std::optional<vaxo_core::DateTime> validate_date_format(const std::optional<std::string>& date);

}  // namespace vaxo_server_plugins::google_docs::requests
