#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/helper.h"

#include <magic.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vaxo_server_plugins/common/mimetypes.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library {
namespace {

using common::MimeTypes;

// One libmagic handle per thread (a handle is not safe to share), loaded on first use.
magic_t magic_handle() {
  struct Handle {
    magic_t cookie = nullptr;
    ~Handle() {
      if (cookie != nullptr) ::magic_close(cookie);
    }
  };
  thread_local Handle handle;
  if (handle.cookie == nullptr) {
    magic_t cookie = ::magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (cookie == nullptr) throw std::runtime_error("Cannot start libmagic");
    if (::magic_load(cookie, nullptr) != 0) {
      std::string error = ::magic_error(cookie) != nullptr ? ::magic_error(cookie) : "no database";
      ::magic_close(cookie);
      throw std::runtime_error("Cannot load the libmagic database: " + error);
    }
    handle.cookie = cookie;
  }
  return handle.cookie;
}

std::string run_tool(const std::string& tool, std::vector<std::string> argv, const std::string& file_content,
                     const ConversionOptions& options) {
  vaxo_core::ChildProcessOptions limits = options.limits;
  limits.input = file_content;
  limits.input_file = false;
  auto result = vaxo_core::run_child_process(argv, limits);
  if (!result.succeeded()) throw std::runtime_error(tool + " " + result.failure_text());
  return std::move(result.out);
}

}  // namespace

std::string detect_mime_type(const std::string& bytes) {
  magic_t cookie = magic_handle();
  const char* type = ::magic_buffer(cookie, bytes.data(), bytes.size());
  if (type == nullptr) {
    const char* error = ::magic_error(cookie);
    throw std::runtime_error(std::string("Cannot tell the file format: ") + (error != nullptr ? error : "unknown"));
  }
  return type;
}

std::string convert_to_markdown(const std::string& file_content, const ConversionOptions& options) {
  const std::string type = detect_mime_type(file_content);
  if (type == MimeTypes::PDF) {
    std::string text = run_tool("pdftotext", {"pdftotext", "-q", "-enc", "UTF-8", "-", "-"}, file_content, options);
    // pdftotext ends every page with a form feed; in Markdown a page break is a blank line.
    std::replace(text.begin(), text.end(), '\f', '\n');
    return text;
  }
  if (type == MimeTypes::DOCX) {
    return run_tool("pandoc", {"pandoc", "-f", "docx", "-t", "gfm", "--sandbox"}, file_content, options);
  }
  if (type == MimeTypes::PPTX) {
    std::string program = options.program.empty() ? vaxo_core::current_executable_path() : options.program;
    return run_tool("the presentation reader", {program, "internal", "pptx-to-markdown"}, file_content, options);
  }
  throw std::runtime_error("Unsupported file format: " + type);
}

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library
