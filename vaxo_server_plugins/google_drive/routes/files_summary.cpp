/*
 * Registers the two routes that count Drive files by type, one for a folder and one for the whole
 * Drive. Both handlers resolve the caller's credential, then call their helper with it, the cache
 * and fields of the request, and return the helper's answer untouched. The cache is the one piece
 * of state they share: each handler holds its own shared pointer to the same service.
 */
#include "vaxo_server_plugins/google_drive/routes/files_summary.h"

#include <string>
#include <utility>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google_drive/routes/errors.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_drive/helper/summarize_all_files.h"
#include "vaxo_server_plugins/google_drive/helper/summarize_folder_files.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/routes/doc.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::google_drive::routes {

using handler::ExposedDefaultHeaders;

void register_summary_routes(const std::shared_ptr<handler::Router>& router,
                             const google::GetAuthScheme& get_auth_scheme,
                             std::shared_ptr<vaxo_core::CacheService> cache) {
  router->post("/summarize_folder_files_by_type")(vaxo_model::route(
      "summarize_folder_files_by_type", handler_doc("Summarize files by type in a folder in Google Drive."),
      {"request", "http_headers"},
      drive_errors([get_auth_scheme, cache](const requests::GetFolderTotalFileByTypeSummaryRequest& request,
                               const ExposedDefaultHeaders& http_headers) {
        // The helper gets a raw pointer, which the handler's captured `cache` keeps valid during
        // the call; a null cache arrives there as a null pointer. The dereferenced credential is a
        // temporary that lasts until the helper returns.
        return helper::summarize_folder_total_files_by_type(*get_auth_scheme(http_headers), cache.get(),
                                                            request.folder_id, request.callback_urls, request.waiting);
      })));
  router->post("/summarize_total_files_by_type")(vaxo_model::route(
      "summarize_total_files_by_type", handler_doc("Summarize total files by type in Google Drive."),
      {"request", "http_headers"},
      drive_errors([get_auth_scheme, cache](const requests::GetAllFilesTotalByTypeSummaryRequest& request,
                               const ExposedDefaultHeaders& http_headers) {
        // Takes neither a folder nor callback URLs, so `waiting` is the one request field passed
        // on.
        return helper::summarize_total_files_by_type(*get_auth_scheme(http_headers), cache.get(), request.waiting);
      })));
}

}  // namespace vaxo_server_plugins::google_drive::routes
