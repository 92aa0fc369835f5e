#pragma once
// The file routes' two summaries, routes 9 and 10 of routes/files.h (handler = MCP tool
// "google_drive_<handler>"):
//    9 POST /summarize_folder_files_by_type   summarize_folder_files_by_type
//   10 POST /summarize_total_files_by_type    summarize_total_files_by_type
// Each passes the caller's credential, the group's cache service and the request's fields to
// its front end (helper/summarize_folder_files.h, helper/summarize_all_files.h) and answers what
// the front end returns, unchanged: a summary, or the answer that its job is still processing.
#include <memory>

#include "vaxo_core/cache_service.h"
#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_drive::routes {

// Registers both routes on `router`, the folder route first; the handlers keep `cache` (which
// may be null: each call is then refused with "cache_service is required").
void register_summary_routes(const std::shared_ptr<handler::Router>& router,
                             const google::GetAuthScheme& get_auth_scheme,
                             std::shared_ptr<vaxo_core::CacheService> cache);

}  // namespace vaxo_server_plugins::google_drive::routes
