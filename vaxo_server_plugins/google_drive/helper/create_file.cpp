#include "vaxo_server_plugins/google_drive/helper/create_file.h"

#include "vaxo_server_plugins/google_drive/constant.h"
#include "vaxo_server_plugins/google_drive/helper/values.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_drive::helper {

using detail::given;
using detail::param;
using vaxo_core::Json;

Json create_file(const requests::CreateFileRequest& request, const services::GoogleDriveFileService& service) {
  Json file_metadata = Json::object();
  file_metadata["name"] = request.file.filename;
  if (given(request.parent_folder_id)) file_metadata["parents"] = Json::array({*request.parent_folder_id});
  if (given(request.description)) file_metadata["description"] = *request.description;

  services::MediaUpload media{request.file, request.file.content_type, request.resumeable.value_or(false)};

  Json params = Json::object();
  params["body"] = std::move(file_metadata);
  params["supportsAllDrives"] = param(request.supports_all_drives);
  params["keepRevisionForever"] = param(request.keep_revision_forever);
  params["ocrLanguage"] = param(request.ocr_language);
  params["useContentAsIndexableText"] = param(request.use_content_as_indexable_text);
  params["ignoreDefaultVisibility"] = param(request.ignore_default_visibility);
  params["includePermissionsForView"] = param(request.include_permissions_for_view);
  params["includeLabels"] = param(request.include_labels);
  params["fields"] = "*";
  return service.create_file(params, media);
}

Json create_folder(const requests::CreateFolderRequest& request, const services::GoogleDriveFileService& service) {
  Json folder_metadata = Json::object();
  folder_metadata["name"] = request.name;
  folder_metadata["mimeType"] = kFolderMimeType;
  if (given(request.parent_folder_id)) folder_metadata["parents"] = Json::array({*request.parent_folder_id});
  if (given(request.description)) folder_metadata["description"] = *request.description;

  Json params = Json::object();
  params["body"] = std::move(folder_metadata);
  params["supportsAllDrives"] = param(request.supports_all_drives);
  params["includePermissionsForView"] = param(request.include_permissions_for_view);
  params["includeLabels"] = param(request.include_labels);
  params["fields"] = "*";
  return service.create_file(params);
}

}  // namespace vaxo_server_plugins::google_drive::helper
