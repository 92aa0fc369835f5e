#pragma once
// Documents for the conversion tests, made at test time: PDFs written by hand (one line of text
// per page, or one long string), DOCX and PPTX written by pandoc from Markdown, and edits of a package's parts.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "vaxo_core/child_process.h"

namespace vaxo_test::google_drive {

// A PDF file of `objects` (numbered from 1, the first the catalog), with its cross-reference
// table and trailer.
inline std::string pdf_of(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    std::string number = std::to_string(offset);
    out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A PDF with one page per entry, each showing its text in Helvetica, one text line per "\n"
// ("(", ")" and "\" escaped).
inline std::string make_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string text;
    for (char c : pages[i]) {
      if (c == '\n') {
        text += ") Tj T* (";
        continue;
      }
      if (c == '(' || c == ')' || c == '\\') text += '\\';
      text += c;
    }
    std::string stream = "BT /F1 12 Tf 14 TL 72 720 Td (" + text + ") Tj ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  return pdf_of(objects);
}

// A small PDF whose one page shows one string of `length` letters "A": its content stream is
// run-length encoded (/RunLengthDecode, 2 bytes per 128 letters), so the file is about 1/64 of
// the string, which a reader holds whole.
inline std::string make_pdf_with_one_long_string(std::size_t length) {
  const auto literal = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 128) {
      const std::string run = text.substr(i, 128);
      out += static_cast<char>(run.size() - 1);
      out += run;
    }
    return out;
  };
  std::string stream = literal("BT /F1 12 Tf 72 720 Td (");
  for (std::size_t i = 0; i < length / 128; ++i) stream += "\x81" "A";  // 128 times "A"
  stream += literal(") Tj ET");
  stream += '\x80';  // end of data
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
      "<< /Length " + std::to_string(stream.size()) + " /Filter /RunLengthDecode >>\nstream\n" + stream + "\nendstream"};
  return pdf_of(objects);
}

// `size` bytes that do not compress (a picture's, say), the same for every call.
inline std::string incompressible_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 2463534242u;
  for (auto& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state & 0xff);
  }
  return out;
}

// `markdown` written by pandoc as `format` ("docx" or "pptx").
inline std::string pandoc_document(const std::string& markdown, const std::string& format) {
  vaxo_core::ChildProcessOptions options;
  options.input = markdown;
  options.timeout = std::chrono::seconds(60);
  options.memory_bytes = 0;  // our own documents: no memory limit
  auto result = vaxo_core::run_child_process({"pandoc", "-f", "markdown", "-t", format, "-o", "-"}, options);
  if (!result.succeeded()) throw std::runtime_error("pandoc could not write " + format + ": " + result.failure_text());
  return result.out;
}

// A zip package with one part's content read, or replaced by `content`.
class ZipPackage {
 public:
  explicit ZipPackage(std::string bytes) : bytes_(std::move(bytes)) {}

  std::string read(const std::string& name) const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) throw std::runtime_error("not a zip archive");
    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    if (file == nullptr) throw std::runtime_error("no part " + name);
    std::string content;
    char buffer[8192];
    zip_int64_t n;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    zip_fclose(file);
    zip_discard(archive);
    return content;
  }

  // Every entry of the package, in the archive's order: (name, content).
  std::vector<std::pair<std::string, std::string>> entries() const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) throw std::runtime_error("not a zip archive");
    std::vector<std::pair<std::string, std::string>> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
      const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
      out.emplace_back(name, read(name));
    }
    zip_discard(archive);
    return out;
  }

  // A new package of `entries`, in that order.
  static std::string build(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(source);
    zip_t* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("cannot start a package");
    for (const auto& [name, content] : entries) {  // `entries` outlives zip_close
      zip_source_t* part = zip_source_buffer(archive, content.data(), content.size(), 0);
      if (zip_file_add(archive, name.c_str(), part, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("cannot add " + name);
    }
    return written(archive, source);
  }

  // The package with one more entry at `position` (0 is first), as an Office program may write
  // one: a thumbnail or custom part where a file-type sniffer does not expect it.
  std::string with_entry_at(std::size_t position, const std::string& name, const std::string& content) const {
    auto all = entries();
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(std::min(position, all.size())), {name, content});
    return build(all);
  }

  // The package with part `name` holding `content` instead.
  std::string with_part(const std::string& name, const std::string& content) const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(source);
    {
      // Copy the original into the writable in-memory source first.
      zip_source_begin_write(source);
      zip_source_write(source, bytes_.data(), bytes_.size());
      zip_source_commit_write(source);
    }
    zip_t* archive = zip_open_from_source(source, 0, &error);
    if (archive == nullptr) throw std::runtime_error("not a zip archive");
    zip_source_t* part = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (zip_file_add(archive, name.c_str(), part, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("cannot replace " + name);
    return written(archive, source);
  }

 private:
  // Closes `archive` and reads back what it wrote into `source` (kept open for this).
  static std::string written(zip_t* archive, zip_source_t* source) {
    if (zip_close(archive) != 0) throw std::runtime_error("cannot write the package");
    zip_source_open(source);
    zip_source_seek(source, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(source);
    zip_source_seek(source, 0, SEEK_SET);
    std::string out(static_cast<std::size_t>(size), '\0');
    zip_source_read(source, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(source);
    zip_source_free(source);
    return out;
  }

  std::string bytes_;
};

}  // namespace vaxo_test::google_drive
