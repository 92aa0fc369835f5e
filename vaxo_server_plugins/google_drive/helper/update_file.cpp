/*
 * Turns update records for files and folders into parameters for the same service call, since
 * Drive treats a folder as a file. New metadata goes into "body", while the other settings are
 * separate parameters; only the file variant can add content.
 */
#include "vaxo_server_plugins/google_drive/helper/update_file.h"

#include "vaxo_server_plugins/google_drive/helper/values.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_drive::helper {

using detail::given;
using detail::param;
using vaxo_core::Json;

namespace {

// {"name", "description"} as given; null (not sent) when neither is.
Json metadata_of(const std::optional<std::string>& name, const std::optional<std::string>& description) {
  // An empty text counts as not given, so it leaves the stored value as it is. Name "A" with
  // description "" gives {"name": "A"}.
  Json metadata = Json::object();
  if (given(name)) metadata["name"] = *name;
  if (given(description)) metadata["description"] = *description;
  return metadata.empty() ? Json(nullptr) : metadata;
}

}  // namespace

Json update_file(const requests::UpdateFileRequest& request, const services::GoogleDriveFileService& service) {
  // Stays empty when the request has no file, and the update then leaves the content alone. An
  // absent `resumable` counts as false.
  std::optional<services::MediaUpload> media;
  if (request.file) media = services::MediaUpload{*request.file, request.file->content_type, request.resumable.value_or(false)};

  Json params = Json::object();
  // The ID is written directly, without param, because an update always needs its target.
  params["fileId"] = request.id;
  params["body"] = metadata_of(request.name, request.description);
  // Parents change through these two parameters and not through the body, as Drive's files.update
  // requires. Giving both moves the item in one call.
  params["addParents"] = param(request.add_parents);
  params["removeParents"] = param(request.remove_parents);
  params["keepRevisionForever"] = param(request.keep_revision_forever);
  params["ocrLanguage"] = param(request.ocr_language);
  params["useContentAsIndexableText"] = param(request.use_content_as_indexable_text);
  params["supportsAllDrives"] = param(request.supports_all_drives);
  params["includePermissionsForView"] = param(request.include_permissions_for_view);
  params["includeLabels"] = param(request.include_labels);
  params["fields"] = "*";
  return service.update_file(params, media);
}

Json update_folder(const requests::UpdateFolderRequest& request, const services::GoogleDriveFileService& service) {
  Json params = Json::object();
  params["fileId"] = request.id;
  params["body"] = metadata_of(request.name, request.description);
  params["addParents"] = param(request.add_parents);
  params["removeParents"] = param(request.remove_parents);
  params["supportsAllDrives"] = param(request.supports_all_drives);
  params["includePermissionsForView"] = param(request.include_permissions_for_view);
  params["includeLabels"] = param(request.include_labels);
  params["fields"] = "*";
  // No media is passed, because a folder has no content of its own.
  return service.update_file(params);
}

}  // namespace vaxo_server_plugins::google_drive::helper
