#pragma once
// The Markdown content of a Drive file: its name from Drive, its content downloaded and
// converted by the converter registered for its MIME type.
#include <string>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::google_drive {
namespace services {
class GoogleDriveFileService;
class GoogleDriveDownloadService;
namespace markdown_converters {
class MarkdownConverterService;
}
}  // namespace services

namespace helper {

// {"filename": <Drive's "name", "unknown" without one>, "markdown": <converter's text>} for the
// file `file_id`. Reads {"fileId", "fields": "id,name,mimeType"} with files.get, downloads the
// content, and converts it with the converter of the download's content type (or, when that is
// missing or empty, of the file's "mimeType").
// The whole call, download and conversion, is bounded by
// GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS.
// Throws:
//   - vaxo_core::NotFoundException "File <id> not found on Google Drive" for a not-found error
//     of a lower layer (e.g. the download address answering 404), the cause nested;
//   - vaxo_http::OutsideServiceError (504) "File <id> download timed out. Maximum timeout is
//     120.0 seconds." when the time runs out, the cause nested;
//   - vaxo_core::ValueError "Failed to convert <type> to markdown. Only ['application/pdf', ...]
//     are supported." when no converter serves the type, the registry's error nested;
//   - the converter's own vaxo_core::ValueError ("Failed to convert PDF to markdown: ...");
//   - Drive's errors of files.get and the download (413 over the download limit) unchanged.
vaxo_core::Json get_markdown_content(const services::GoogleDriveFileService& file_service,
                                     const services::GoogleDriveDownloadService& download_service,
                                     const services::markdown_converters::MarkdownConverterService& convert_service,
                                     const std::string& file_id);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_drive
