#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/helper.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/memory_budget.h"
#include "vaxo_core/text.h"
#include "vaxo_server_plugins/common/file_type.h"
#include "vaxo_server_plugins/common/mimetypes.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/zip_archive.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library {
namespace {

using common::MimeTypes;

// libmagic is shown the first bytes only (a PDF's header, the first entries of a package);
// scanning more only costs time. A package it cannot tell from them is looked into.
constexpr std::size_t kDetectionBytes = 64 * 1024;

// What each tool holds per byte of its input beyond the conversion's base memory (measured, with
// headroom): pdftotext keeps the document and a page's decoded streams (3 bytes per byte of a
// 9 MB PDF); pandoc's DOCX reader keeps the package and, for every byte of its XML parts, 60 to
// 110 bytes of trees; our presentation reader keeps the package and one slide's XML tree (10
// bytes per byte of a slide of short runs).
constexpr std::uint64_t kPdfMemoryPerByte = 4;
constexpr std::uint64_t kPackageMemoryPerByte = 3;
constexpr std::uint64_t kDocxMemoryPerXmlByte = 128;
constexpr std::uint64_t kPptxMemoryPerXmlByte = 16;

// Office packages that libmagic names only as a zip archive (or not at all): the type of the
// package whose main part is there, "" for any other.
std::string office_package_type(const std::string& bytes) {
  const ZipArchive archive(bytes);
  if (archive.get() == nullptr) return "";
  if (zip_name_locate(archive.get(), "word/document.xml", 0) >= 0) return std::string(MimeTypes::DOCX);
  if (zip_name_locate(archive.get(), "ppt/presentation.xml", 0) >= 0) return std::string(MimeTypes::PPTX);
  return "";
}

// The uncompressed size of a package's XML parts (names ending in ".xml" or ".rels"), as its
// directory declares it (a package declaring less than it holds only makes its child run out of
// memory sooner).
std::uint64_t package_xml_bytes(const std::string& bytes) {
  const ZipArchive archive(bytes);
  if (archive.get() == nullptr) return 0;
  std::uint64_t total = 0;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    if ((stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0) continue;
    const std::string_view name = stat.name;
    if (name.ends_with(".xml") || name.ends_with(".rels")) total += stat.size;
  }
  return total;
}

// Saturating a + b * c, for needs computed from declared sizes.
std::uint64_t plus_times(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (c != 0 && b > (kMax - a) / c) return kMax;
  return a + b * c;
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

// How a tool tells that it ran out of memory: GHC's runtime (pandoc) by its heap-overflow
// status, our presentation reader by its own; pdftotext has no status of its own for it.
enum class ToolKind { plain, ghc, ours };

// Runs one tool under the conversion limits, its memory limit grown by `extra_memory` (a limit
// of none stays none); GHC tools get their heap bounded within it.
std::string run_tool(const std::string& tool, std::vector<std::string> argv, const std::string& file_content,
                     const ConversionOptions& options, std::uint64_t extra_memory, ToolKind kind = ToolKind::plain) {
  vaxo_core::ChildProcessOptions limits = options.limits;
  limits.input_file = false;
  if (limits.memory_bytes > 0) limits.memory_bytes = plus_times(limits.memory_bytes, extra_memory, 1);
  if (kind == ToolKind::ghc) {
    const auto heap = vaxo_core::ghc_heap_arguments(limits.memory_bytes);
    argv.insert(argv.begin() + 1, heap.begin(), heap.end());
    limits.memory_exit_statuses = {vaxo_core::kGhcHeapOverflowExitStatus};
  } else if (kind == ToolKind::ours) {
    limits.memory_exit_statuses = {vaxo_core::kOutOfMemoryExitStatus};
  }
  auto result = vaxo_core::run_child_process(argv, limits, file_content);
  switch (result.outcome()) {
    case vaxo_core::ChildOutcome::succeeded:
      return std::move(result.out);
    case vaxo_core::ChildOutcome::memory_limit:
      // The limit follows from the document's size alone: the same document would fail again.
      throw vaxo_core::MemoryLimitExceeded(tool + " " + result.failure_text());
    case vaxo_core::ChildOutcome::stopped_from_outside:
      // Stopped by someone else (the kernel's out-of-memory killer, say): no fault of the document's.
      throw vaxo_core::ServiceUnavailableError(tool + " " + result.failure_text() + "; try again later");
    case vaxo_core::ChildOutcome::failed:
    case vaxo_core::ChildOutcome::time_limit:
    case vaxo_core::ChildOutcome::output_limit:
      break;
  }
  // The tool failed on the document: an exit status, a crash, a limit of ours.
  throw std::runtime_error(tool + " " + result.failure_text());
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
  const std::uint64_t size = file_content.size();
  if (type == MimeTypes::PDF) {
    std::string text = run_tool("pdftotext", {"pdftotext", "-enc", "UTF-8", "-", "-"}, file_content, options,
                                plus_times(0, size, kPdfMemoryPerByte));
    // pdftotext ends every page with a form feed; in Markdown a page break is a blank line.
    std::replace(text.begin(), text.end(), '\f', '\n');
    return clean_text(std::move(text));
  }
  if (type == MimeTypes::DOCX) {
    const std::uint64_t need =
        plus_times(plus_times(0, size, kPackageMemoryPerByte), package_xml_bytes(file_content), kDocxMemoryPerXmlByte);
    return clean_text(
        run_tool("pandoc", {"pandoc", "-f", "docx", "-t", "gfm", "--sandbox"}, file_content, options, need, ToolKind::ghc));
  }
  if (type == MimeTypes::PPTX) {
    std::string program = options.program.empty() ? vaxo_core::current_executable_path() : options.program;
    const std::uint64_t need =
        plus_times(plus_times(0, size, kPackageMemoryPerByte), package_xml_bytes(file_content), kPptxMemoryPerXmlByte);
    return clean_text(
        run_tool("the presentation reader", {program, "internal", "pptx-to-markdown"}, file_content, options, need,
                 ToolKind::ours));
  }
  throw std::runtime_error("Unsupported file format: " + type);
}

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library
