#include "vaxo_server_plugins/google_docs/helper/update_document_markdown.h"

#include <stdlib.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "vaxo_core/child_process.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/memory_budget.h"
#include "vaxo_server_plugins/common/mimetypes.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/cleaning.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/code_points.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/docx_package.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/links.h"
#include "vaxo_server_plugins/google_drive/helper/update_file.h"
#include "vaxo_server_plugins/google_drive/requests/files.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/handler/input.h"

namespace vaxo_server_plugins::google_docs::helper {

using vaxo_core::Json;

namespace {

constexpr const char* kConverterOutputName = "temp.docx";
constexpr const char* kCleanedDocumentName = "cleaned_document.docx";
constexpr const char* kUploadFileName = "temp_file.docx";

// A private folder (0700) of one import, removed with everything in it when the import ends.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-docs-markdown-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "Cannot make a temporary folder for the conversion");
    }
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now; throws when that fails.
  void remove() {
    std::filesystem::remove_all(path_);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

// Python's str.isspace: Unicode white space and the information separators U+001C..U+001F.
bool is_white_space(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F); }

std::string_view trim_unicode(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !is_white_space(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !is_white_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// ICU's \s: the Unicode White_Space property.
bool is_regex_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

// The end of the run of white space starting at `from` (code points; invalid bytes end it).
std::size_t white_space_end(std::string_view text, std::size_t from) {
  return markdown::code_points_end(text, from, [](UChar32 c) { return c >= 0 && is_regex_space(c); });
}

// The bullet-spacing rule: every match of "(\* [^\n]+)\n(\s+\* )" (\s Unicode white space,
// which spans line breaks), left to right and without overlap, becomes "$1\n\n$2": a blank
// line goes after a bullet line that an indented bullet follows. One pass, linear: the group
// "[^\n]+" can only end at its line's end, and "\s+" only at the end of its white-space run,
// so whether a bullet at position i matches depends on its line's end alone.
std::string space_indented_bullets(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t copied = 0;
  std::size_t search = 0;
  while (search < text.size()) {
    const std::size_t bullet = text.find("* ", search);
    if (bullet == std::string_view::npos) break;
    const std::size_t line_end = text.find('\n', bullet + 2);
    // No line break after it: neither this bullet nor any later one can match.
    if (line_end == std::string_view::npos) break;
    // "[^\n]+" needs one character before the line break; no later bullet of this line exists.
    if (line_end == bullet + 2) {
      search = line_end;
      continue;
    }
    const std::size_t run_end = white_space_end(text, line_end + 1);
    if (run_end > line_end + 1 && text.substr(run_end, 2) == "* ") {
      out.append(text.substr(copied, line_end - copied));
      out.append("\n\n");
      out.append(text.substr(line_end + 1, run_end + 2 - (line_end + 1)));
      copied = run_end + 2;
      search = copied;
    } else {
      // Every other bullet of this line ends at the same line break and fails alike.
      search = line_end + 1;
    }
  }
  out.append(text.substr(copied));
  return out;
}

// The conversion's filter: every image becomes its alternative text (as a sandboxed pandoc
// makes it when it may not fetch the image), so the .docx writer reads no file and fetches
// nothing, and every raw block and raw inline is dropped: the writer would copy raw OpenXML into
// the package as it stands (it drops raw content of other formats anyway). Lua filters walk the
// tree bottom-up, metadata included, so an image inside another's alternative text goes too.
constexpr const char* kFilterName = "plain-text-images.lua";
constexpr const char* kFilter =
    "function Image(image) return image.caption end\n"
    "function RawBlock() return {} end\n"
    "function RawInline() return {} end\n";

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("Cannot write the conversion's filter");
}

// What pandoc needs for a Markdown text beyond the conversion's base limits: its document tree and
// the .docx writer hold 250 to 500 bytes per byte of Markdown for prose and up to about 600 for
// short paragraphs (more for a text of nothing but one-letter paragraphs or table cells, which
// then fails as too large), so each byte adds a quarter more than that; and it takes 10 to 50 s
// of CPU per MB. The run reserves this memory from the conversion budget, and its time limit
// takes the place of the route's while it runs.
constexpr std::uint64_t kMemoryPerMarkdownByte = 768;
constexpr std::chrono::seconds kTimePerMarkdownMegabyte{60};

// The conversion limits grown by what `markdown_bytes` of Markdown need (a limit set to none
// stays none).
vaxo_core::ChildProcessOptions import_limits(const vaxo_core::ConfigService* config, std::size_t markdown_bytes) {
  const vaxo_core::ConfigService environment;
  vaxo_core::ChildProcessOptions options = vaxo_core::conversion_options(config != nullptr ? *config : environment);
  if (options.memory_bytes > 0) options.memory_bytes += kMemoryPerMarkdownByte * markdown_bytes;
  if (options.timeout.count() > 0) {
    const std::uint64_t megabytes = (markdown_bytes + (1u << 20) - 1) >> 20;
    options.timeout += std::chrono::duration_cast<std::chrono::milliseconds>(kTimePerMarkdownMegabyte) *
                       static_cast<long long>(megabytes);
  }
  return options;
}

// Markdown to .docx at `docx_path` in one pandoc run, images and raw content filtered out of
// its document tree on the way. Only the file is written: the run's standard output stays empty.
void _convert_to_docx(std::string_view markdown_content, const std::filesystem::path& folder,
                      const std::filesystem::path& docx_path, const vaxo_core::ConfigService* config) {
  vaxo_core::ChildProcessOptions options = import_limits(config, markdown_content.size());
  options.working_directory = folder.string();
  options.input = _normalize_whitespace(markdown_content);
  const std::filesystem::path filter = folder / kFilterName;
  write_file(filter, kFilter);
  // pandoc's heap is bounded within the run's memory limit, so that a text needing more stops
  // with its own "Heap exhausted". Raw blocks and inlines marked {=format} are read as code: the
  // caller's text never becomes raw OpenXML of the package.
  std::vector<std::string> argv = {"pandoc"};
  for (auto& argument : vaxo_core::ghc_heap_arguments(options.memory_bytes)) argv.push_back(std::move(argument));
  argv.insert(argv.end(), {"--from", "markdown-raw_attribute", "--to", "docx", "--standalone", "--lua-filter",
                           filter.string(), "--output", docx_path.string()});
  options.memory_exit_statuses = {vaxo_core::kGhcHeapOverflowExitStatus};
  const vaxo_core::ChildProcessResult result = vaxo_core::run_child_process(argv, options);
  switch (result.outcome()) {
    case vaxo_core::ChildOutcome::succeeded:
      return;
    case vaxo_core::ChildOutcome::memory_limit:
      // The limit follows from the text's size alone: the same text would fail again.
      throw vaxo_core::MemoryLimitExceeded("Markdown conversion failed: pandoc " + result.failure_text() +
                                           ", which is " + vaxo_core::kConvertMemoryBytesSetting + " plus " +
                                           std::to_string(kMemoryPerMarkdownByte) + " bytes per byte of Markdown");
    case vaxo_core::ChildOutcome::stopped_from_outside:
      // Stopped by someone else (the kernel's out-of-memory killer, say): the conversion failed,
      // not the server, and another try may succeed.
      throw vaxo_core::ServiceUnavailableError("Markdown conversion failed: pandoc " + result.failure_text() +
                                               "; try again later");
    case vaxo_core::ChildOutcome::failed:
    case vaxo_core::ChildOutcome::time_limit:
    case vaxo_core::ChildOutcome::output_limit:
      break;
  }
  // pandoc failed on the text (an exit status, a crash, its time limit): the text did not
  // convert, which is no failure of the server's.
  throw vaxo_core::ValueError("Markdown conversion failed: pandoc " + result.failure_text());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the cleaned document");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read the cleaned document");
  return bytes;
}

}  // namespace

std::string _normalize_whitespace(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = content.find("\\n", start);
    const std::string_view piece = content.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    const std::string_view trimmed = trim_unicode(piece);
    lines.push_back(trimmed);
    const bool table_row = !trimmed.empty() && trimmed.front() == '|' && trimmed.back() == '|';
    if (!table_row) lines.push_back("\n");
    if (cut == std::string_view::npos) break;
    start = cut + 2;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }

  return space_indented_bullets(joined);
}

std::string _convert_markdown_to_docx(std::string_view markdown_content, const vaxo_core::ConfigService* config) {
  TemporaryFolder temp_dir;
  const std::filesystem::path temp_docx_path = temp_dir.path() / kConverterOutputName;
  _convert_to_docx(markdown_content, temp_dir.path(), temp_docx_path, config);
  markdown::DocxPackage docx_doc = markdown::DocxPackage::open(temp_docx_path);
  markdown::_adjust_document_margins(docx_doc);
  markdown::_fix_table_borders(docx_doc);
  const markdown::LinkPatterns link_patterns = markdown::_extract_link_patterns(markdown_content);
  markdown::_process_paragraphs(docx_doc, link_patterns, markdown_content);
  markdown::_remove_all_bookmarks(docx_doc);
  const std::filesystem::path cleaned = temp_dir.path() / kCleanedDocumentName;
  docx_doc.save_as(temp_docx_path, cleaned);
  std::string docx_bytes = read_file(cleaned);
  temp_dir.remove();
  return docx_bytes;
}

Json update_document_markdown(const requests::UpdateDocumentMarkdownRequest& request,
                              const google_drive::services::GoogleDriveFileService& drive_service,
                              const vaxo_core::ConfigService* config) {
  const std::string docx_bytes = _convert_markdown_to_docx(request.markdown_content, config);
  vaxo_web::Headers headers;
  headers.add("content-type", std::string(vaxo_server_plugins::common::MimeTypes::DOCX));
  google_drive::requests::UpdateFileRequest drive_request;
  drive_request.id = request.document_id;
  drive_request.file = handler::InputFile::from_bytes(docx_bytes, kUploadFileName, std::move(headers));
  return google_drive::helper::update_file(drive_request, drive_service);
}

}  // namespace vaxo_server_plugins::google_docs::helper
