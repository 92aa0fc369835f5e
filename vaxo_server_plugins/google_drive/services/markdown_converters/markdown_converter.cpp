#include "vaxo_server_plugins/google_drive/services/markdown_converters/markdown_converter.h"

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/docs_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/pdf_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/ppt_converter.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters {

MarkdownConverterService::MarkdownConverterService(converters::converter_library::ConversionOptions options) {
  _register_converter(std::make_unique<converters::PdfConverter>(options));
  _register_converter(std::make_unique<converters::DocxConverter>(options));
  _register_converter(std::make_unique<converters::PptConverter>(std::move(options)));
}

void MarkdownConverterService::_register_converter(std::unique_ptr<converters::MarkdownConverter> converter) {
  std::string key(converter->mime_type());
  for (auto& [type, registered] : converters_) {
    if (type == key) {
      registered = std::move(converter);
      return;
    }
  }
  converters_.emplace_back(std::move(key), std::move(converter));
}

const converters::MarkdownConverter& MarkdownConverterService::get_converter(std::string_view mime_type) const {
  for (const auto& [type, converter] : converters_) {
    if (type == mime_type) return *converter;
  }
  throw vaxo_core::ValueError("No converter registered for MIME type: " + std::string(mime_type));
}

std::vector<std::string> MarkdownConverterService::get_supported_mime_types() const {
  std::vector<std::string> types;
  types.reserve(converters_.size());
  for (const auto& entry : converters_) types.push_back(entry.first);
  return types;
}

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters
