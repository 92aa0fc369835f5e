#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/helper.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vaxo_core/text.h"
#include "vaxo_server_plugins/common/file_type.h"
#include "vaxo_server_plugins/common/mimetypes.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library {
namespace {

using common::MimeTypes;

// libmagic is shown the first bytes only (a PDF's header, the first entries of a package);
// scanning more only costs time. A package it cannot tell from them is looked into.
constexpr std::size_t kDetectionBytes = 64 * 1024;

// Office packages that libmagic names only as a zip archive (or not at all): the type of the
// package whose main part is there, "" for any other.
std::string office_package_type(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return "";
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return "";
  }
  std::string type;
  if (zip_name_locate(archive, "word/document.xml", 0) >= 0) {
    type = MimeTypes::DOCX;
  } else if (zip_name_locate(archive, "ppt/presentation.xml", 0) >= 0) {
    type = MimeTypes::PPTX;
  }
  zip_discard(archive);
  return type;
}

// The tool's text as Markdown text: well-formed UTF-8 (a bad sequence becomes U+FFFD) without
// control characters but tab and line ends, which no document's text holds and every JSON
// answer would carry as six-byte escapes.
std::string clean_text(std::string text) {
  if (!vaxo_core::is_valid_utf8(text)) text = vaxo_core::repair_utf8(text);
  std::erase_if(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f;
  });
  return text;
}

std::string run_tool(const std::string& tool, std::vector<std::string> argv, const std::string& file_content,
                     const ConversionOptions& options) {
  vaxo_core::ChildProcessOptions limits = options.limits;
  limits.input_file = false;
  auto result = vaxo_core::run_child_process(argv, limits, file_content);
  if (!result.succeeded()) throw std::runtime_error(tool + " " + result.failure_text());
  return std::move(result.out);
}

}  // namespace

std::string detect_mime_type(const std::string& bytes) {
  std::string type = common::detect_mime_type(std::string_view(bytes).substr(0, std::min(bytes.size(), kDetectionBytes)));
  if (type == "application/zip" || type == "application/octet-stream") {
    std::string package = office_package_type(bytes);
    if (!package.empty()) return package;
  }
  return type;
}

std::string convert_to_markdown(const std::string& file_content, const ConversionOptions& options,
                                std::string* detected_type) {
  const std::string type = detect_mime_type(file_content);
  if (detected_type != nullptr) *detected_type = type;
  if (type == MimeTypes::PDF) {
    std::string text = run_tool("pdftotext", {"pdftotext", "-enc", "UTF-8", "-", "-"}, file_content, options);
    // pdftotext ends every page with a form feed; in Markdown a page break is a blank line.
    std::replace(text.begin(), text.end(), '\f', '\n');
    return clean_text(std::move(text));
  }
  if (type == MimeTypes::DOCX) {
    return clean_text(run_tool("pandoc", {"pandoc", "-f", "docx", "-t", "gfm", "--sandbox"}, file_content, options));
  }
  if (type == MimeTypes::PPTX) {
    std::string program = options.program.empty() ? vaxo_core::current_executable_path() : options.program;
    return clean_text(
        run_tool("the presentation reader", {program, "internal", "pptx-to-markdown"}, file_content, options));
  }
  throw std::runtime_error("Unsupported file format: " + type);
}

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library
