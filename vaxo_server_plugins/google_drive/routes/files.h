#pragma once
// The Drive file routes, all POST, in registration order (handler = MCP tool
// "google_drive_<handler>"):
//    1 /search_files                       search_files     one page; meta has_next, forwards_cursor
//    2 /get_file                           get_file
//    3 /create_file                        create_file      multipart form; no MCP tool (upload required)
//    4 /create_folder                      create_folder
//    5 /update_file                        update_file      multipart form; the upload is optional
//    6 /update_folder                      update_folder
//    7 /copy_file                          copy_file
//    8 /delete_file                        delete_file
//    9 /summarize_folder_files_by_type     summarize_folder_files_by_type   (routes/files_summary.cpp)
//   10 /summarize_total_files_by_type      summarize_total_files_by_type    (routes/files_summary.cpp)
//   11 /list_recent_files_from_yesterday   recent_files
// Each request gets its credential from `get_auth_scheme`, a GoogleDriveFileService built for
// it alone, and the answer of one operation of helper/; nothing is caught.
#include <memory>

#include "vaxo_core/cache_service.h"
#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_drive::routes {

class GoogleDriveFilesRoutes {
 public:
  // Registers the eleven routes on `router` in the order above. `cache` serves the two summary
  // routes only; their handlers hold it themselves, so this object need not outlive the call.
  GoogleDriveFilesRoutes(const std::shared_ptr<handler::Router>& router, const google::GetAuthScheme& get_auth_scheme,
                         std::shared_ptr<vaxo_core::CacheService> cache);

  const std::shared_ptr<vaxo_core::CacheService> cache;
};

}  // namespace vaxo_server_plugins::google_drive::routes
