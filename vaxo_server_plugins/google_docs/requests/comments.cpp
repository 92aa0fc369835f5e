#include "vaxo_server_plugins/google_docs/requests/comments.h"

#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/iso8601.h"

namespace vaxo_server_plugins::google_docs::requests {

std::optional<vaxo_core::DateTime> validate_date_format(const std::optional<std::string>& date) {
  if (!date || date->empty()) return std::nullopt;
  if (auto parsed = vaxo_core::try_parse_iso8601_full(*date)) return parsed;
  throw vaxo_core::ValueError("Date must be in RFC 3339 format");
}

void ListCommentsRequest::validate_after() const {
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"start_modified_time", &start_modified_time}, {"end_modified_time", &end_modified_time}};
  for (const auto& [name, value] : fields) {
    try {
      validate_date_format(*value);
    } catch (const vaxo_core::ValueError& error) {
      throw vaxo_model::ValueError(std::string("Invalid date format for ") + name + ": " + error.what());
    }
  }
}

}  // namespace vaxo_server_plugins::google_docs::requests
