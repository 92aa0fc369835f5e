#pragma once
// The PPT converter: Markdown of presentation (Office Open XML, not the older .ppt) files, through convert_to_markdown.
#include <string>
#include <string_view>
#include <utility>

#include "vaxo_server_plugins/common/mimetypes.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/base.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/helper.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters {

class PptConverter : public MarkdownConverter {
 public:
  // `options`: the limits of the conversion's child process (defaults without settings).
  explicit PptConverter(converter_library::ConversionOptions options = {}) : options_(std::move(options)) {}

  std::string_view mime_type() const noexcept override { return common::MimeTypes::PPTX; }
  // The Markdown of `file_content`, unchanged. Any failure of the conversion (unreadable or
  // unsupported bytes, a crash or limit of the child) throws vaxo_core::ValueError
  // "Failed to convert PPT to markdown: <reason>" with the failure nested as its cause; bytes
  // of one of the other two formats are converted as such, and a failure then names that format.
  // A document that needs more memory than it may have throws vaxo_core::MemoryLimitExceeded
  // (413) in the same words; no room in the conversion budget now (503) and the call's time
  // limit (504) pass as they are.
  std::string convert(const std::string& file_content) const override;

 private:
  converter_library::ConversionOptions options_;
};

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters
