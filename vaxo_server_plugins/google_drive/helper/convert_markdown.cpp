#include "vaxo_server_plugins/google_drive/helper/convert_markdown.h"

#include <exception>
#include <sstream>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/google_drive/constants/convert_markdown.h"
#include "vaxo_server_plugins/google_drive/services/download.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/markdown_converter.h"

namespace vaxo_server_plugins::google_drive::helper {
namespace {

using constants::GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS;

// The limit as the time-out message writes it: shortest form keeping the decimal point ("120.0").
std::string limit_text() {
  std::ostringstream out;
  out << GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS;
  std::string text = out.str();
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// ['a', 'b'] as the unsupported-type message lists the registered types.
std::string list_text(const std::vector<std::string>& types) {
  std::string text = "[";
  for (std::size_t i = 0; i < types.size(); ++i) text += (i == 0 ? "'" : ", '") + types[i] + "'";
  return text + "]";
}

// Drive did not deliver within the download's limit: a gateway time-out (504), not the caller's
// mistake; an id of any length is cut in the text.
vaxo_http::OutsideServiceError download_timed_out(const std::string& file_id) {
  return vaxo_http::OutsideServiceError::timed_out("File " + vaxo_http::shown_text(file_id) +
                                                   " download timed out. Maximum timeout is " + limit_text() +
                                                   " seconds.");
}

}  // namespace

vaxo_core::Json get_markdown_content(const services::GoogleDriveFileService& file_service,
                                     const services::GoogleDriveDownloadService& download_service,
                                     const services::markdown_converters::MarkdownConverterService& convert_service,
                                     const std::string& file_id) {
  // The download's limit bounds the whole call: a conversion child gets only what the download
  // left of it (the runner ends its child at this thread's soft limit).
  vaxo_core::ScopedSoftTimeLimit call_limit(GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS);
  try {
    const vaxo_core::Json metadata = file_service.get_file({{"fileId", file_id}, {"fields", "id,name,mimeType"}});
    const auto name = metadata.find("name");
    const std::string file_name = name != metadata.end() && name->is_string() ? name->get<std::string>() : "unknown";

    services::DownloadedContent download;
    try {
      download = download_service.download_file(file_id);
    } catch (const vaxo_http::TimeoutError&) {
      std::throw_with_nested(download_timed_out(file_id));
    } catch (const vaxo_core::SoftTimeLimitExceeded&) {
      std::throw_with_nested(download_timed_out(file_id));
    }

    const std::string mime_type = download.media_type && !download.media_type->empty()
                                      ? *download.media_type
                                      : metadata.at("mimeType").get<std::string>();
    const services::markdown_converters::converters::MarkdownConverter* converter = nullptr;
    try {
      converter = &convert_service.get_converter(mime_type);
    } catch (const vaxo_core::ValueError&) {
      std::throw_with_nested(vaxo_core::ValueError("Failed to convert " + mime_type + " to markdown. Only " +
                                                   list_text(convert_service.get_supported_mime_types()) +
                                                   " are supported."));
    }
    std::string markdown = converter->convert(download.content);
    return vaxo_core::Json{{"filename", file_name}, {"markdown", std::move(markdown)}};
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(vaxo_core::NotFoundException("File " + vaxo_http::shown_text(file_id) + " not found on Google Drive"));
  }
}

}  // namespace vaxo_server_plugins::google_drive::helper
