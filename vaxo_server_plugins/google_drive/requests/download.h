#pragma once
// Bodies of the download route (routes/download.h) and of the Markdown conversion route
// (routes/convert.h). Both are plain records: their answers are never narrowed by
// response_fields or response_filters. Null members are not sent to Drive.
#include <optional>
#include <string>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::google_drive::requests {

// POST /download_file.
struct DownloadFileRequest : vaxo_model::Record {
  std::string id;
  std::optional<std::string> export_format;
  std::optional<std::string> revision_id;
  std::optional<bool> acknowledge_abuse;
  std::optional<bool> supports_all_drives;

  VAXO_RECORD_DECL(DownloadFileRequest, vaxo_model::Record, "Download file request model.",
              VAXO_FIELD(id, "ID of the file to download.").required(),
              VAXO_FIELD(export_format,
                         "File export format as a filename extension (without dot `.`).             "
        "e.g., `pdf`, `md`, `rdt`, etc."),
              VAXO_FIELD(revision_id,
                         "The revision ID of the file to download.             "
        "This field can only be set when downloading blob files, Google Docs, and Google Sheets.             "
        "Returns `INVALID_ARGUMENT` if downloading a specific revision on the file is unsupported."),
              VAXO_FIELD(acknowledge_abuse,
                         "Whether the user is acknowledging the risk of downloading known malware or other abusive files.             "
        "This is only applicable when the `alt` parameter is set to `media`             "
        "and the user is the owner of the file or an organizer of the shared drive in which the file resides."),
              VAXO_FIELD(supports_all_drives,
                         "Indicates whether the requesting application supports both My Drives and shared drives."));
};

// POST /get_markdown_content.
struct ConvertMarkdownRequest : vaxo_model::Record {
  std::string id;

  VAXO_RECORD_DECL(ConvertMarkdownRequest, vaxo_model::Record, "Convert file to markdown request model.",
              VAXO_FIELD(id, "ID of the file to convert to markdown.").required());
};

}  // namespace vaxo_server_plugins::google_drive::requests
