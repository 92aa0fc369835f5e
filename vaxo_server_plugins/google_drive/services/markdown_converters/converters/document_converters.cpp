// The three converters differ only in their MIME type and the name in their failure message.
#include <exception>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/docs_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/pdf_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/ppt_converter.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters {
namespace {

std::string convert_or_explain(const std::string& file_content, const converter_library::ConversionOptions& options,
                               const char* prefix) {
  try {
    return converter_library::convert_to_markdown(file_content, options);
  } catch (const std::exception& e) {
    std::throw_with_nested(vaxo_core::ValueError(prefix + std::string(e.what())));
  }
}

}  // namespace

std::string DocxConverter::convert(const std::string& file_content) const {
  return convert_or_explain(file_content, options_, "Failed to convert DOCX to markdown: ");
}

std::string PdfConverter::convert(const std::string& file_content) const {
  return convert_or_explain(file_content, options_, "Failed to convert PDF to markdown: ");
}

std::string PptConverter::convert(const std::string& file_content) const {
  return convert_or_explain(file_content, options_, "Failed to convert PPT to markdown: ");
}

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters
