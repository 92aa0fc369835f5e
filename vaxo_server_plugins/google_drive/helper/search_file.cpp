/*
 * Builds the parameter object of one Drive search from the request record and passes it to the
 * file service, whose answer goes back untouched, so paging is left to the caller.
 */
#include "vaxo_server_plugins/google_drive/helper/search_file.h"

#include "vaxo_server_plugins/google_drive/helper/values.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_drive::helper {

vaxo_core::Json search_files(const requests::SearchFileRequest& request,
                             const services::GoogleDriveFileService& service) {
  using detail::param;
  // Each optional goes through param, so an absent one sits here as null until it is dropped
  // before the call.
  vaxo_core::Json params = vaxo_core::Json::object();
  params["pageSize"] = param(request.page_size);
  params["pageToken"] = param(request.page_token);
  params["q"] = param(request.query);
  params["orderBy"] = param(request.order_by);
  params["corpora"] = param(request.corpora);
  params["driveId"] = param(request.drive_id);
  params["includeItemsFromAllDrives"] = param(request.include_items_from_all_drives);
  params["spaces"] = param(request.spaces);
  params["includePermissionsForView"] = param(request.include_permissions_for_view);
  params["supportsAllDrives"] = param(request.supports_all_drives);
  params["includeLabels"] = param(request.include_labels);
  // Without "fields", Drive v3 answers only a few basic fields of each file.
  params["fields"] = "*";
  return service.list_files(params);
}

}  // namespace vaxo_server_plugins::google_drive::helper
