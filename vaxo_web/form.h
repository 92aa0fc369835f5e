#pragma once
// Form bodies: application/x-www-form-urlencoded and multipart/form-data (RFC 7578).
// Uploaded files up to a threshold stay in memory; larger ones are written to a temporary
// file that is removed when the last copy of the UploadFile (normally the request's form)
// goes away.
#include <cstddef>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_web/http_types.h"

namespace vaxo_web {

struct FormOptions {
  std::size_t spool_threshold = 1 << 20;  // file parts larger than this go to a temporary file
  std::filesystem::path spool_dir;        // empty: the system's temporary folder
  std::size_t max_parts = 1000;           // more parts than this: 400
  std::size_t max_part_header_bytes = 16 * 1024;
};

// One uploaded file of a multipart form.
class UploadFile {
 public:
  struct Storage;  // memory or temporary file; shared by copies

  std::string filename;      // the client's file name, as sent
  std::string content_type;  // the part's Content-Type ("" when absent)
  Headers headers;           // all headers of the part
  std::size_t size = 0;      // bytes of content

  // The whole content (reads the temporary file when spooled).
  std::string read() const;
  // A stream over the content from its start.
  std::unique_ptr<std::istream> open() const;
  bool in_memory() const noexcept;
  // The temporary file's path when spooled, else empty.
  std::filesystem::path spooled_path() const;

  std::shared_ptr<Storage> storage;
};

class FormData {
 public:
  // Text fields in order (repeated names kept).
  QueryParams fields;
  // File fields in order: (field name, file).
  std::vector<std::pair<std::string, UploadFile>> files;

  std::optional<std::string_view> get(std::string_view name) const { return fields.get(name); }
  const UploadFile* file(std::string_view name) const;
  std::vector<const UploadFile*> files_named(std::string_view name) const;
};

// Parses an urlencoded body.
FormData parse_urlencoded(std::string_view body);

// Parses a multipart/form-data body with the given boundary. Throws FormParseError when the
// body is truncated or malformed (no spooled file is left behind).
FormData parse_multipart(std::string_view body, std::string_view boundary, const FormOptions& options);

// The same, fed piece by piece as the body arrives: file content past the spool threshold
// goes straight to its temporary file, so a large upload is never held in memory whole.
class MultipartParser {
 public:
  // Throws FormParseError for an empty or over-long boundary.
  MultipartParser(std::string_view boundary, const FormOptions& options);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Throws FormParseError on malformed input (the parser is then unusable).
  void feed(std::string_view data);
  // The form, once the closing delimiter has been seen; throws FormParseError when the body
  // ended early.
  FormData finish();

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Content, Done };
  void begin_part(std::string_view header_block);
  void emit(std::string_view content);
  void end_part();
  void close_file();

  std::string delimiter_;        // "--" boundary
  std::string inner_delimiter_;  // CRLF "--" boundary
  const FormOptions& options_;
  State state_ = State::Preamble;
  bool at_start_ = true;
  std::string buffer_;
  std::size_t parts_ = 0;
  FormData form_;
  // The part being read.
  bool in_file_ = false;
  std::string name_;
  std::string field_value_;
  UploadFile file_;
  int fd_ = -1;
};

// The "boundary" parameter of a multipart Content-Type, or "" when missing.
std::string multipart_boundary(std::string_view content_type);

// A parameter ("name", "filename", "charset") of a header value like
// `form-data; name="a"; filename="b.txt"`; std::nullopt when absent. Quoted strings are unquoted.
std::optional<std::string> header_param(std::string_view value, std::string_view param);

class FormParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vaxo_web
