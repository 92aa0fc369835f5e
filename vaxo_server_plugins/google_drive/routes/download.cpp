/*
 * Answers a download request with the file as an attachment. The helper first brings the whole
 * content into memory, then the headers are derived from its name and size, and last a streaming
 * response is built that writes the content in pieces. File names go through two byte tests, one
 * for the quoted form and one for the percent-encoded form, so that a name with special characters
 * still gives a well-formed header.
 */
#include "vaxo_server_plugins/google_drive/routes/download.h"

#include <algorithm>
#include <cstdio>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google_drive/routes/errors.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_drive/helper/download_file.h"
#include "vaxo_server_plugins/google_drive/requests/download.h"
#include "vaxo_server_plugins/google_drive/services/download.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_web/response.h"

namespace vaxo_server_plugins::google_drive::routes {

namespace {

// Bytes of the attachment handed to the connection at a time.
constexpr std::size_t kStreamPieceBytes = 64 * 1024;

const char* const kDownloadFileDoc =
    "Download a file from Google Drive.\n"
    "\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers: The HTTP headers.\n"
    "            ";

// Accepts 0x20 to 0x7e except the quote and the backslash, which have a meaning inside a quoted
// string. The unsigned parameter matters: a UTF-8 byte such as 0xC3 would be negative as a signed
// char on many platforms.
bool verbatim(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// RFC 8187 attr-char.
bool attr_char(unsigned char c) {
  // The percent sign, the apostrophe and the asterisk are left out because the extended form uses
  // them as its own syntax. A space is left out too, although verbatim() accepts it.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string content_disposition(std::string_view file_name) {
  // An empty name passes this test as well and gives filename="".
  if (std::all_of(file_name.begin(), file_name.end(), [](char c) { return verbatim(static_cast<unsigned char>(c)); })) {
    return "attachment; filename=\"" + std::string(file_name) + "\"";
  }
  // Both forms are built in one pass over the bytes. For "é.txt", bytes C3 A9 and then ASCII, the
  // fallback becomes "_.txt" and the encoded form "%C3%A9.txt".
  std::string fallback;
  std::string encoded;
  for (char ch : file_name) {
    const auto c = static_cast<unsigned char>(ch);
    // One "_" per character: UTF-8 continuation bytes add none.
    if (verbatim(c)) {
      fallback += ch;
    } else if (c < 0x80 || c >= 0xc0) {
      fallback += '_';
    }
    if (attr_char(c)) {
      encoded += ch;
    } else {
      // Room for the percent sign, two hex digits and the terminator; an unsigned char never needs
      // a third digit.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

std::pair<std::vector<std::pair<std::string, std::string>>, int> prepare_download_response_metadata(
    std::string_view file_name, std::size_t file_size) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Disposition", content_disposition(file_name)}};
  if (file_size != 0) headers.emplace_back("Content-Length", std::to_string(file_size));
  return {std::move(headers), 200};
}

GoogleDriveDownloadRoutes::GoogleDriveDownloadRoutes(const std::shared_ptr<handler::Router>& router,
                                                     const google::GetAuthScheme& get_auth_scheme) {
  auto download_file = router->post("/download_file")(vaxo_model::route(
      "download_file", kDownloadFileDoc, {"request", "http_headers"},
      drive_errors([get_auth_scheme](const requests::DownloadFileRequest& request,
                        const handler::ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        const services::GoogleDriveFileService file_service(*credentials);
        const services::GoogleDriveDownloadService download_service(credentials);
        helper::DownloadFileResult result = helper::download_file(request, file_service, download_service);
        auto [headers, status] = prepare_download_response_metadata(result.filename, result.size);
        // The response writes its body through a callback that can run after this handler has
        // returned, so the callback shares ownership of the bytes. Copying the callback copies the
        // pointer, not the content.
        auto content = std::make_shared<const std::string>(std::move(result.content));
        vaxo_web::Response response = vaxo_web::Response::streaming(
            [content](vaxo_web::ChunkWriter& out) {
              // substr shortens the last piece by itself: 150000 bytes go out as 65536, 65536 and
              // 18928. Empty content writes nothing, and a write that returns false ends the loop
              // early.
              for (std::size_t at = 0; at < content->size(); at += kStreamPieceBytes) {
                if (!out.write(std::string_view(*content).substr(at, kStreamPieceBytes))) return;
              }
            },
            result.mimetype, status);
        for (auto& [name, value] : headers) response.set_header(std::move(name), std::move(value));
        return response;
      })));
  // Works on what the registration returned, so the route has to be registered first.
  handler::exclude_from_mcp(download_file);
}

}  // namespace vaxo_server_plugins::google_drive::routes
