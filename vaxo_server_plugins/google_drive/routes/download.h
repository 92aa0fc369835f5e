#pragma once
// The Drive download route:
//   POST /download_file   download_file   HTTP only (no MCP tool)
// Answers the file as a streamed attachment: the content type is the download's MIME type,
// "Content-Disposition" names the file (content_disposition()) and "Content-Length" gives the
// size when it is not 0. The whole file is read before anything is answered, so a failed
// download never gives a partial attachment; a file over GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES is
// answered 413. Nothing is caught.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_drive::routes {

// The "Content-Disposition" value of an attachment named `file_name`:
//   attachment; filename="<file_name>"                              when every character is
//                                                                   printable ASCII other than
//                                                                   '"' and '\'
//   attachment; filename="<fallback>"; filename*=UTF-8''<encoded>   otherwise (RFC 6266): the
//       fallback has "_" for each other character, the encoded form is the UTF-8 bytes
//       percent-encoded but for RFC 8187's attr-char
// so that no control character (CR, LF), quote or non-ASCII byte reaches the header.
std::string content_disposition(std::string_view file_name);

// The answer's headers in order ("Content-Disposition", then "Content-Length" when `file_size`
// is not 0) and its status (200).
std::pair<std::vector<std::pair<std::string, std::string>>, int> prepare_download_response_metadata(
    std::string_view file_name, std::size_t file_size);

class GoogleDriveDownloadRoutes {
 public:
  // Registers the route on `router`, marked to be left out of the MCP tools.
  GoogleDriveDownloadRoutes(const std::shared_ptr<handler::Router>& router,
                            const google::GetAuthScheme& get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_drive::routes
