#include "vaxo_server_plugins/google_drive/requests/permissions.h"

#include <stdexcept>
#include <string>

#include "vaxo_server_plugins/google_docs/requests/comments.h"

namespace vaxo_server_plugins::google_drive::requests {

void validate_dates(const std::optional<std::string>& expiration_time) {
  try {
    google_docs::requests::validate_date_format(expiration_time);
  } catch (const std::invalid_argument& e) {
    throw vaxo_model::ValueError(std::string("Invalid date format for expiration_time: ") + e.what());
  }
}

}  // namespace vaxo_server_plugins::google_drive::requests
