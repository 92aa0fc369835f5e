#include "vaxo_server_plugins/google_docs/requests/comments.h"

#include "vaxo_core/exceptions.h"
#include "vaxo_core/iso8601.h"

namespace vaxo_server_plugins::google_docs::requests {

std::optional<vaxo_core::DateTime> validate_date_format(const std::optional<std::string>& date) {
  if (!date || date->empty()) return std::nullopt;
  if (auto parsed = vaxo_core::try_parse_iso8601_full(*date)) return parsed;
  throw vaxo_core::ValueError("Date must be in RFC 3339 format");
}

}  // namespace vaxo_server_plugins::google_docs::requests
