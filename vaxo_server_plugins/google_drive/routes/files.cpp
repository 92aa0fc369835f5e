/*
 * Registers the Drive file routes on the router it is given. Most of them have the same shape and
 * go through one template, which resolves the credential, builds a file service for the request
 * and returns the operation's JSON as it is. Search is written out because its answer is split
 * into items and page meta, and the recent-files route because its operation takes no request. The
 * two summaries are registered by a function of their own, which receives the cache. Handlers keep
 * copies of what they capture, so none of them refers back to the group object.
 */
#include "vaxo_server_plugins/google_drive/routes/files.h"

#include <string>
#include <utility>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google_drive/routes/errors.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_drive/helper/copy_file.h"
#include "vaxo_server_plugins/google_drive/helper/create_file.h"
#include "vaxo_server_plugins/google_drive/helper/delete_file.h"
#include "vaxo_server_plugins/google_drive/helper/get_file.h"
#include "vaxo_server_plugins/google_drive/helper/recent_files.h"
#include "vaxo_server_plugins/google_drive/helper/search_file.h"
#include "vaxo_server_plugins/google_drive/helper/update_file.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/routes/doc.h"
#include "vaxo_server_plugins/google_drive/routes/files_summary.h"
#include "vaxo_server_plugins/google_drive/routes/page.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::google_drive::routes {

namespace {

using handler::ExposedDefaultHeaders;
using services::GoogleDriveFileService;
using vaxo_core::Json;

// A route that answers one file operation's result unchanged.
template <class Request>
vaxo_model::RouteHandlerPtr file_route(const char* name, std::string description, const google::GetAuthScheme& get_auth_scheme,
                                       Json (*operation)(const Request&, const GoogleDriveFileService&)) {
  // `Request` is deduced from the operation passed in, so the first parameter of a helper function
  // decides which request model its route accepts. The operation is captured as a plain function
  // pointer.
  return vaxo_model::route(name, std::move(description), {"request", "http_headers"},
                           drive_errors([get_auth_scheme, operation](const Request& request, const ExposedDefaultHeaders& http_headers) {
                             // The credential and the service are temporaries that live until the
                             // end of this full expression, so both outlast the call to
                             // `operation`. Storing the service in a variable would need the
                             // credential stored as well.
                             return operation(request, GoogleDriveFileService(*get_auth_scheme(http_headers)));
                           }));
}

}  // namespace

GoogleDriveFilesRoutes::GoogleDriveFilesRoutes(const std::shared_ptr<handler::Router>& router,
                                               const google::GetAuthScheme& get_auth_scheme,
                                               std::shared_ptr<vaxo_core::CacheService> cache_)
    : cache(std::move(cache_)) {
  // page_answer turns {"files": [a, b], "nextPageToken": t} into the list [a, b] and a separate
  // page meta, a pair that file_route, with its single JSON result, cannot return.
  router->post("/search_files")(vaxo_model::route(
      "search_files", handler_doc("Search for files in Google Drive."), {"request", "http_headers"},
      drive_errors([get_auth_scheme](const requests::SearchFileRequest& request, const ExposedDefaultHeaders& http_headers) {
        return page_answer(helper::search_files(request, GoogleDriveFileService(*get_auth_scheme(http_headers))),
                           "files");
      })));
  router->post("/get_file")(
      file_route("get_file", handler_doc("Get a file from Google Drive by ID."), get_auth_scheme, &helper::get_file));
  // The upload variant of the description tells callers to send multipart/form-data. /update_file
  // uses it too, while the folder routes keep the plain text.
  router->post("/create_file")(
      file_route("create_file", upload_handler_doc("Upload a file to Google Drive."), get_auth_scheme, &helper::create_file));
  router->post("/create_folder")(file_route("create_folder", handler_doc("Create a folder in Google Drive."), get_auth_scheme,
                                            &helper::create_folder));
  router->post("/update_file")(
      file_route("update_file", upload_handler_doc("Update a file in Google Drive."), get_auth_scheme, &helper::update_file));
  router->post("/update_folder")(file_route("update_folder", handler_doc("Update a folder in Google Drive."), get_auth_scheme,
                                            &helper::update_folder));
  router->post("/copy_file")(
      file_route("copy_file", handler_doc("Copy a file in Google Drive."), get_auth_scheme, &helper::copy_file));
  router->post("/delete_file")(file_route("delete_file", handler_doc("Delete a file or folder from Google Drive."),
                                          get_auth_scheme, &helper::delete_file));

  // Called at this point so the summaries keep their place between /delete_file and the recent
  // files in the registration order. It passes the member `cache`; the parameter `cache_` was
  // already moved from in the initializer list.
  register_summary_routes(router, get_auth_scheme, cache);

  // The handler name "recent_files" differs from the path, so changing one does not change the
  // other.
  router->post("/list_recent_files_from_yesterday")(vaxo_model::route(
      "recent_files", handler_doc("Get recent files in Google Drive."), {"request", "http_headers"},
      // The request only narrows the answer (response_fields, response_filters).
      drive_errors([get_auth_scheme](const handler::BaseRequestModel&, const ExposedDefaultHeaders& http_headers) {
        return helper::recent_files(GoogleDriveFileService(*get_auth_scheme(http_headers)));
      })));
}

}  // namespace vaxo_server_plugins::google_drive::routes
