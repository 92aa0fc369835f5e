#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/helper.h"

#include <magic.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "vaxo_server_plugins/common/mimetypes.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library {
namespace {

using common::MimeTypes;

// The first bytes are all libmagic needs to tell these formats apart (a PDF's header, the first
// entries of an Office package); scanning more only costs time.
constexpr std::size_t kDetectionBytes = 64 * 1024;

// One libmagic handle for the process, loaded on first use; a handle is not safe to share, so
// calls take turns (one detection takes well under a millisecond).
struct MagicHandle {
  std::mutex mutex;
  magic_t cookie = nullptr;
  ~MagicHandle() {
    if (cookie != nullptr) ::magic_close(cookie);
  }
};

MagicHandle& magic_handle() {
  static MagicHandle handle;
  return handle;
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
  MagicHandle& handle = magic_handle();
  std::lock_guard lock(handle.mutex);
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
  const char* type = ::magic_buffer(handle.cookie, bytes.data(), std::min(bytes.size(), kDetectionBytes));
  if (type == nullptr) {
    const char* error = ::magic_error(handle.cookie);
    throw std::runtime_error(std::string("Cannot tell the file format: ") + (error != nullptr ? error : "unknown"));
  }
  return type;
}

std::string convert_to_markdown(const std::string& file_content, const ConversionOptions& options) {
  const std::string type = detect_mime_type(file_content);
  if (type == MimeTypes::PDF) {
    std::string text = run_tool("pdftotext", {"pdftotext", "-enc", "UTF-8", "-", "-"}, file_content, options);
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
