#include "vaxo_server_plugins/google_drive/helper/download_file.h"

#include <utility>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_drive/helper/values.h"
#include "vaxo_server_plugins/google_drive/requests/download.h"
#include "vaxo_server_plugins/google_drive/services/download.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_drive::helper {

using detail::given;

namespace {

using vaxo_core::Json;

constexpr std::string_view kWorkspacePrefix = "application/vnd.google-apps.";
constexpr std::string_view kDefaultExportFormat = "pdf";
constexpr std::string_view kDefaultExportMimeType = "application/pdf";
constexpr std::string_view kOctetStream = "application/octet-stream";

template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool is_google_workspace_file(std::string_view mime_type) { return mime_type.starts_with(kWorkspacePrefix); }

std::string_view get_default_export_format(std::string_view mime_type) {
  for (const auto& [type, format] : GOOGLE_WORKSPACE_FILE_MIMETYPE_EXTENSION) {
    if (type == mime_type) return format;
  }
  return kDefaultExportFormat;
}

std::string_view get_export_mime_type(std::string_view export_format) {
  for (const auto& [format, type] : EXPORT_EXTENSION_MIMETYPE) {
    if (format == export_format) return type;
  }
  return kDefaultExportMimeType;
}

std::string text_or(const Json& metadata, const char* key, std::string_view fallback) {
  if (metadata.is_object()) {
    auto it = metadata.find(key);
    if (it != metadata.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

std::string change_filename_extension(std::string_view filename, std::string_view extension) {
  const auto dot = filename.rfind('.');
  std::string name(dot == std::string_view::npos ? filename : filename.substr(0, dot));
  name += '.';
  name += extension;
  return name;
}

DownloadFileResult download_file(const requests::DownloadFileRequest& request,
                                 const services::GoogleDriveFileService& file_service,
                                 const services::GoogleDriveDownloadService& download_service) {
  const Json metadata = file_service.get_file(Json{{"fileId", request.id},
                                                   {"fields", "id,name,mimeType,size"},
                                                   {"supportsAllDrives", json_or_null(request.supports_all_drives)}});
  const std::string mime_type = text_or(metadata, "mimeType", "");

  DownloadFileResult result;
  result.filename = text_or(metadata, "name", "file");
  result.mimetype = text_or(metadata, "mimeType", kOctetStream);

  if (is_google_workspace_file(mime_type) && !given(request.revision_id)) {
    const std::string format =
        given(request.export_format) ? *request.export_format : std::string(get_default_export_format(mime_type));
    const std::string export_mime_type(get_export_mime_type(format));
    result.filename = change_filename_extension(result.filename, format);
    result.mimetype = export_mime_type;
    result.content = download_service.export_file(Json{{"fileId", request.id},
                                                       {"mimeType", export_mime_type},
                                                       {"supportsAllDrives", json_or_null(request.supports_all_drives)}});
  } else if (given(request.revision_id)) {
    result.mimetype = kOctetStream;
    result.content = download_service.get_revision_media(Json{{"fileId", request.id},
                                                              {"revisionId", *request.revision_id},
                                                              {"acknowledgeAbuse", json_or_null(request.acknowledge_abuse)}});
  } else {
    result.content = download_service.get_file_media(Json{{"fileId", request.id},
                                                          {"acknowledgeAbuse", json_or_null(request.acknowledge_abuse)},
                                                          {"supportsAllDrives", json_or_null(request.supports_all_drives)}});
  }
  result.size = result.content.size();
  return result;
}

}  // namespace vaxo_server_plugins::google_drive::helper
