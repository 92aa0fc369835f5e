#include "vaxo_server_plugins/google_drive/routes/errors.h"

#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google/client/api.h"

namespace vaxo_server_plugins::google_drive::routes {
namespace {

bool refuses_the_callers_request(int status) {
  switch (status) {
    case 400: case 401: case 403: case 404: case 409: case 410:
    case 412: case 413: case 414: case 416: case 422: case 429:
      return true;
    default:
      return false;
  }
}

}  // namespace

void rethrow_as_drive_error() {
  try {
    throw;
  } catch (const google::GoogleApiError& e) {
    if (refuses_the_callers_request(e.status()) || e.status() == 502) throw;
    std::throw_with_nested(google::GoogleApiError(
        502, "Google Drive answered " + std::to_string(e.status()) + ": " + e.what(), e.reason()));
  } catch (const nlohmann::json::exception& e) {
    std::throw_with_nested(google::GoogleApiError(502, std::string("Google Drive answered unreadable data: ") + e.what()));
  }
}

}  // namespace vaxo_server_plugins::google_drive::routes
