#include "vaxo_server_plugins/google_drive/routes/errors.h"

#include <string>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google/client/api.h"

namespace vaxo_server_plugins::google_drive::routes {
void rethrow_as_drive_error() {
  try {
    throw;
  } catch (const google::GoogleApiError& e) {
    // A status the one rule passes on keeps Google's words; 502 is this plug-in's own.
    if (e.status_code() != 502 || e.status() == 502) throw;
    std::throw_with_nested(google::GoogleApiError(
        e.status(), "Google Drive answered " + std::to_string(e.status()) + ": " + e.what(), e.reason()));
  } catch (const nlohmann::json::exception& e) {
    std::throw_with_nested(google::GoogleApiError(502, std::string("Google Drive answered unreadable data: ") + e.what()));
  }
}

}  // namespace vaxo_server_plugins::google_drive::routes
