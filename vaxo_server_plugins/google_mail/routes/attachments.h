#pragma once
// The attachment download route:
//   POST /get_attachment   get_attachment   GetAttachmentsRequest   HTTP only (no MCP tool)
// Fetches the attachment (GoogleMailAttachmentsService), decodes its base64url "data" and
// answers the bytes as a streamed download, whatever type libmagic finds: the media type is the
// detected one, "Content-Disposition" is attachment with the file name <message id>_<epoch ms>
// plus the detected type's extension (no extension when the type has none registered), and
// "Content-Length" gives the byte count when it is not 0. Only letters, digits, ".", "_" and
// "-" of the message id reach the file name (any other byte becomes "_"), so no caller text can
// break or add a response header. Nothing is caught: a Gmail error, an answer without "data" or
// data that is not base64url fail the request before anything is sent.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_server_plugins/google/router.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::google_mail::routes {

// The MIME type libmagic gives for `bytes` ("application/x-empty" for none, as libmagic says).
// Throws std::runtime_error when libmagic cannot be opened or cannot classify the bytes.
std::string identify_file_details(std::string_view bytes);

// The download's file name: `message_id` with every byte other than an ASCII letter, digit,
// ".", "_" or "-" replaced by "_", then "_", `epoch_ms` in decimal digits and `extension`
// (".pdf", or "").
std::string attachment_file_name(std::string_view message_id, long long epoch_ms, std::string_view extension);

// The answer's headers in order ("Content-Disposition" attachment; filename="<file_name>", then
// "Content-Length" when `file_size` is not 0) and its status (200).
std::pair<std::vector<std::pair<std::string, std::string>>, int> _prepare_download_response_metadata(
    std::string_view file_name, std::size_t file_size);

class GoogleMailAttachmentsRoutes {
 public:
  // Registers the route on `router`, marked to be left out of the MCP tools.
  GoogleMailAttachmentsRoutes(const std::shared_ptr<handler::Router>& router,
                              const google::GetAuthScheme& get_auth_scheme);
};

}  // namespace vaxo_server_plugins::google_mail::routes
