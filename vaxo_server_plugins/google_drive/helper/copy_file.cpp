#include "vaxo_server_plugins/google_drive/helper/copy_file.h"

#include "vaxo_server_plugins/google_drive/helper/values.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_drive::helper {

vaxo_core::Json copy_file(const requests::CopyFileRequest& request, const services::GoogleDriveFileService& service) {
  using detail::given;
  using detail::param;
  using vaxo_core::Json;
  Json file_metadata = Json::object();
  if (given(request.name)) file_metadata["name"] = *request.name;
  if (given(request.description)) file_metadata["description"] = *request.description;
  if (given(request.parent_folder_id)) file_metadata["parents"] = Json::array({*request.parent_folder_id});

  Json params = Json::object();
  params["fileId"] = request.id;
  params["body"] = file_metadata.empty() ? Json(nullptr) : std::move(file_metadata);
  params["keepRevisionForever"] = param(request.keep_revision_forever);
  params["ignoreDefaultVisibility"] = param(request.ignore_default_visibility);
  params["ocrLanguage"] = param(request.ocr_language);
  params["supportsAllDrives"] = param(request.supports_all_drives);
  params["includePermissionsForView"] = param(request.include_permissions_for_view);
  params["includeLabels"] = param(request.include_labels);
  params["fields"] = "*";
  return service.copy_file(params);
}

}  // namespace vaxo_server_plugins::google_drive::helper
