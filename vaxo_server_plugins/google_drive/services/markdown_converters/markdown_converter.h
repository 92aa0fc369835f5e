#pragma once
// The registry of Markdown converters by MIME type. A service lives for one request: its
// constructor registers one instance of each built-in converter (PDF, DOCX, PPTX, in that
// order) and nothing changes it afterwards, so lookups need no lock.
//
//   MarkdownConverterService converters(converter_library::ConversionOptions{
//       .limits = vaxo_core::conversion_options(config)});
//   std::string markdown = converters.get_converter(mime_type).convert(bytes);
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/base.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/helper.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters {

class MarkdownConverterService {
 public:
  // Registers PdfConverter, DocxConverter and PptConverter, each with `options`.
  explicit MarkdownConverterService(converters::converter_library::ConversionOptions options = {});

  // The converter registered under exactly `mime_type` (case-sensitive, no trimming, MIME
  // parameters included); the same instance for every call. Throws vaxo_core::ValueError
  // "No converter registered for MIME type: <mime_type>" when there is none.
  const converters::MarkdownConverter& get_converter(std::string_view mime_type) const;
  // The registered MIME types in registration order (a new list).
  std::vector<std::string> get_supported_mime_types() const;

  // Files `converter` under its own mime_type(); a type already present gets the new instance
  // and keeps its place.
  void _register_converter(std::unique_ptr<converters::MarkdownConverter> converter);

 private:
  std::vector<std::pair<std::string, std::unique_ptr<converters::MarkdownConverter>>> converters_;
};

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters
