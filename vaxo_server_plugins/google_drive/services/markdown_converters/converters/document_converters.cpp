// The three converters differ only in their MIME type and the name in their failure message.
#include <exception>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/memory_budget.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/docs_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/pdf_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/ppt_converter.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters {
namespace {

// The format's name in the failure message: the one the bytes were converted as, which may not
// be the converter's own (the converters take any of the three formats); the converter's own
// when the bytes are none of them.
const char* format_name(const std::string& detected_type, const char* own) {
  if (detected_type == common::MimeTypes::PDF) return "PDF";
  if (detected_type == common::MimeTypes::DOCX) return "DOCX";
  if (detected_type == common::MimeTypes::PPTX) return "PPT";
  return own;
}

std::string convert_or_explain(const std::string& file_content, const converter_library::ConversionOptions& options,
                               const char* own_format) {
  std::string detected_type;
  const auto prefix = [&] { return std::string("Failed to convert ") + format_name(detected_type, own_format) + " to markdown: "; };
  try {
    return converter_library::convert_to_markdown(file_content, options, &detected_type);
  } catch (const vaxo_core::MemoryLimitExceeded& e) {
    // Too large a document keeps its own status (413).
    std::throw_with_nested(vaxo_core::MemoryLimitExceeded(prefix() + e.what()));
  } catch (const vaxo_core::MemoryBudgetBusy&) {
    throw;  // with its Retry-After
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // the host's own failure (no child starts once the server stops): its generic 503
  } catch (const vaxo_core::ServiceUnavailableError& e) {
    // The tool stopped from outside: 503 in the converter's words.
    std::throw_with_nested(vaxo_core::ServiceUnavailableError(prefix() + e.what()));
  } catch (const vaxo_core::VaxoException&) {
    // Not the document's fault (no memory free now, the call's time limit): as it stands.
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(vaxo_core::ValueError(prefix() + e.what()));
  }
}

}  // namespace

std::string DocxConverter::convert(const std::string& file_content) const {
  return convert_or_explain(file_content, options_, "DOCX");
}

std::string PdfConverter::convert(const std::string& file_content) const {
  return convert_or_explain(file_content, options_, "PDF");
}

std::string PptConverter::convert(const std::string& file_content) const {
  return convert_or_explain(file_content, options_, "PPT");
}

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters
