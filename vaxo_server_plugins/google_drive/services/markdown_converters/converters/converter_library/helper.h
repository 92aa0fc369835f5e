#pragma once
// The one place where documents become Markdown. The format is told from the bytes alone
// (libmagic, and for a zip package the main part it holds), never from a name or a declared
// type, and each format is converted in a child process under the conversion limits
// (vaxo_core/child_process.h; VAXO_CONVERT_MAX_OUTPUT_BYTES caps the text). Each child's memory
// limit is VAXO_CONVERT_MEMORY_BYTES plus what its tool holds for the document's size (PDF: 4
// bytes per byte; DOCX and PPTX: 3 bytes per byte, and 128 (DOCX) or 16 (PPTX) per byte of the
// package's XML parts, as its directory declares them), reserved from the process's conversion
// budget before it starts (vaxo_core/memory_budget.h); pandoc's heap is bounded within it:
//   PDF   pdftotext (poppler-utils), plain text in reading order; page breaks become blank lines
//   DOCX  pandoc -f docx -t gfm --sandbox (GitHub-flavoured Markdown)
//   PPTX  this program's own reader (pptx_reader.h) run as `vaxo internal pptx-to-markdown`
// The content goes to the child on its standard input; nothing is written to disk.
#include <string>

#include "vaxo_core/child_process.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library {

struct ConversionOptions {
  // Time, memory and output limits of each child (vaxo_core::conversion_options(config) gives
  // those of the settings VAXO_CONVERT_TIMEOUT_SECONDS and VAXO_CONVERT_MEMORY_BYTES).
  vaxo_core::ChildProcessOptions limits;
  // The `vaxo` program whose internal command reads presentations; empty means the running
  // program (/proc/self/exe), which is `vaxo` in the server and the worker.
  std::string program;
};

// The Markdown text of `file_content` as the tool wrote it, but for the PDF page breaks, control
// characters other than tab and line ends (dropped) and malformed UTF-8 (each bad sequence
// becomes U+FFFD). A tool writing more than the output cap fails ("<tool> output larger than N
// bytes"). Throws std::runtime_error when the format is not one of the three ("Unsupported file
// format: <MIME type from the bytes>"), when the tool fails ("pandoc exited with status 64:
// <its error>"), crashes or hits a limit ("pdftotext timed out after 60 s"),
// vaxo_core::MemoryLimitExceeded (413) when it runs out of its memory limit ("pandoc ran out of
// its memory limit of N bytes (...)") or the document needs more than the whole budget, what
// else the budget throws (vaxo_core::MemoryBudgetBusy 503, SoftTimeLimitExceeded 504), and
// std::system_error when the tool cannot be started. Nothing is caught here: the converters add
// their own message. `detected_type`, when given, receives the MIME type told from the bytes
// before the conversion starts, so a failure can name the format that was being converted.
std::string convert_to_markdown(const std::string& file_content, const ConversionOptions& options = {},
                                std::string* detected_type = nullptr);

// The MIME type libmagic reads from the first 64 KiB of `bytes` ("application/pdf",
// "application/zip", ...); when that is "application/zip" or "application/octet-stream" and the
// bytes are a zip package holding word/document.xml (or else ppt/presentation.xml), the DOCX
// (PPTX) type instead. Throws std::runtime_error when libmagic cannot be loaded.
std::string detect_mime_type(const std::string& bytes);

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library
