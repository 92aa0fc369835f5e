#pragma once
// Downloads one Drive file for the download route: a Google Workspace document is exported
// (to the caller's format, or its kind's default), a revision is fetched as Drive stores it,
// any other file as it is.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vaxo_server_plugins::google_drive {
namespace requests {
struct DownloadFileRequest;
}
namespace services {
class GoogleDriveFileService;
class GoogleDriveDownloadService;
}  // namespace services

namespace helper {

using MimeTypeRow = std::pair<std::string_view, std::string_view>;

// The default export format (a file-name extension without the dot) of a Workspace file, by
// its MIME type; every other Workspace type is exported as "pdf".
inline constexpr std::array<MimeTypeRow, 5> GOOGLE_WORKSPACE_FILE_MIMETYPE_EXTENSION = {{
    {"application/vnd.google-apps.document", "docx"},
    {"application/vnd.google-apps.spreadsheet", "xlsx"},
    {"application/vnd.google-apps.presentation", "pptx"},
    {"application/vnd.google-apps.drawing", "png"},
    {"application/vnd.google-apps.script", "json"},
}};

// The MIME type Drive is asked to export to, by export format (compared exactly); every other
// format is exported as "application/pdf".
inline constexpr std::array<MimeTypeRow, 16> EXPORT_EXTENSION_MIMETYPE = {{
    {"pdf", "application/pdf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"html", "text/html"},
    {"txt", "text/plain"},
    {"rtf", "application/rtf"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"csv", "text/csv"},
    {"zip", "application/zip"},
    {"png", "image/png"},
    {"jpeg", "image/jpeg"},
    {"svg", "image/svg+xml"},
    {"json", "application/json"},
    {"epub", "application/epub+zip"},
    {"md", "text/markdown"},
}};

// A downloaded file. Move `content` into the streamed answer: the bytes are held once.
struct DownloadFileResult {
  std::string filename;  // Drive's "name" ("file" without one); with the export format as extension
  std::string mimetype;  // Drive's "mimeType" (application/octet-stream without one), the export
                         // MIME type, or application/octet-stream for a revision
  std::string content;
  std::size_t size = 0;  // bytes of `content`
};

// `filename` with its last "."-separated piece replaced by `extension` (the piece after the last
// dot is taken for the old extension even when it is part of the name): "Notes 1.2", "docx" gives
// "Notes 1.docx"; a name without a dot keeps it whole: "Budget", "xlsx" gives "Budget.xlsx".
std::string change_filename_extension(std::string_view filename, std::string_view extension);

// Reads the file's "id,name,mimeType,size" (files.get with "supportsAllDrives"), then fetches
// its content by the first road that applies:
//   export    a Workspace file ("application/vnd.google-apps." prefix) without a revision id:
//             files.export to the MIME type of `export_format` (or the kind's default format)
//             with "supportsAllDrives"; the name takes the format as its extension
//   revision  a non-empty `revision_id`: revisions.get media with "acknowledgeAbuse"
//   plain     files.get media with "acknowledgeAbuse" and "supportsAllDrives"
// Null fields are not sent; an empty `export_format` or `revision_id` counts as absent. Exactly
// two requests to Drive. Throws Drive's errors unchanged and services::DownloadTooLargeError
// for content over the download limit.
DownloadFileResult download_file(const requests::DownloadFileRequest& request,
                                 const services::GoogleDriveFileService& file_service,
                                 const services::GoogleDriveDownloadService& download_service);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_drive
