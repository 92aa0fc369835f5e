#include "vaxo_server_plugins/google_mail/routes/attachments.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_model/route.h"
#include "vaxo_server_plugins/common/file_type.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_mail/requests/attachments.h"
#include "vaxo_server_plugins/google_mail/routes/doc.h"
#include "vaxo_server_plugins/google_mail/services/attachments.h"
#include "vaxo_server_plugins/google_mail/utils/mime_types.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_web/response.h"

namespace vaxo_server_plugins::google_mail::routes {

namespace {

using vaxo_core::Json;

// Bytes of the attachment handed to the connection at a time.
constexpr std::size_t kStreamPieceBytes = 64 * 1024;

bool file_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Gmail's base64url "data" (padded or not) as bytes. A text holding anything else is a broken
// answer of Gmail's: vaxo_core::VaxoException (502).
std::string decode_attachment_data(const std::string& data) {
  std::string_view text(data);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  try {
    return vaxo_core::base64url_decode(text);
  } catch (const std::invalid_argument&) {
    throw vaxo_core::VaxoException("Gmail answered attachment data that is not base64url", 502);
  }
}

long long now_epoch_ms() {
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string identify_file_details(std::string_view bytes) { return common::detect_mime_type(bytes); }

std::string attachment_file_name(std::string_view message_id, long long epoch_ms, std::string_view extension) {
  std::string name;
  name.reserve(message_id.size() + 24 + extension.size());
  for (char c : message_id) name += file_name_char(c) ? c : '_';
  name += '_';
  name += std::to_string(epoch_ms);
  name += extension;
  return name;
}

std::pair<std::vector<std::pair<std::string, std::string>>, int> _prepare_download_response_metadata(
    std::string_view file_name, std::size_t file_size) {
  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Disposition", "attachment; filename=\"" + std::string(file_name) + "\""}};
  if (file_size != 0) headers.emplace_back("Content-Length", std::to_string(file_size));
  return {std::move(headers), 200};
}

GoogleMailAttachmentsRoutes::GoogleMailAttachmentsRoutes(const std::shared_ptr<handler::Router>& router,
                                                         const google::GetAuthScheme& get_auth_scheme) {
  auto get_attachment = router->post("/get_attachment")(vaxo_model::route(
      "get_attachment", handler_doc("Download attachment by ID."), {"request", "http_headers"},
      [get_auth_scheme](const requests::GetAttachmentsRequest& request,
                        const handler::ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        const Json answer = services::GoogleMailAttachmentsService(*credentials)
                                .get_attachment(request.message_id, request.attachment_id);
        const auto data = answer.is_object() ? answer.find("data") : answer.end();
        if (!answer.is_object() || data == answer.end() || !data->is_string()) {
          throw vaxo_core::VaxoException("Gmail's attachment answer has no data", 502);
        }
        auto content = std::make_shared<const std::string>(decode_attachment_data(data->get<std::string>()));
        const std::string media_type = identify_file_details(*content);
        const std::string file_name =
            attachment_file_name(request.message_id, now_epoch_ms(), utils::guess_extension(media_type).value_or(""));
        auto [headers, status] = _prepare_download_response_metadata(file_name, content->size());
        vaxo_web::Response response = vaxo_web::Response::streaming(
            [content](vaxo_web::ChunkWriter& out) {
              for (std::size_t at = 0; at < content->size(); at += kStreamPieceBytes) {
                if (!out.write(std::string_view(*content).substr(at, kStreamPieceBytes))) return;
              }
            },
            media_type, status);
        for (auto& [name, value] : headers) response.set_header(std::move(name), std::move(value));
        return response;
      }));
  handler::exclude_from_mcp(get_attachment);
}

}  // namespace vaxo_server_plugins::google_mail::routes
