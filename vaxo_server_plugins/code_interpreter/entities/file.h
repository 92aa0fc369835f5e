#pragma once
// A file held in memory: an input written into a sandbox, or a file the run created there.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo_server_plugins::code_interpreter::entities {

// Immutable once made; `data` is its own copy of the bytes.
class File {
 public:
  File(std::string data, std::string mime_type, std::optional<std::string> filename = std::nullopt,
       std::optional<std::string> filepath = std::nullopt)
      : data_(std::move(data)),
        mime_type_(std::move(mime_type)),
        filename_(std::move(filename)),
        filepath_(std::move(filepath)) {}

  // The MIME type that libmagic detects for all of `data`; a `filename` that is absent or empty
  // becomes the last component of a non-empty `filepath` (text after its last "/"). Throws
  // std::runtime_error when libmagic cannot be used.
  static File from_bytes(std::string data, std::optional<std::string> filename = std::nullopt,
                         std::optional<std::string> filepath = std::nullopt);

  const std::string& data() const { return data_; }
  const std::string& mime_type() const { return mime_type_; }
  const std::optional<std::string>& filename() const { return filename_; }
  const std::optional<std::string>& filepath() const { return filepath_; }
  std::size_t size() const { return data_.size(); }

 private:
  std::string data_;
  std::string mime_type_;
  std::optional<std::string> filename_;
  std::optional<std::string> filepath_;
};

// The bare MIME type ("image/png") libmagic gives for `data`. One libmagic handle per thread.
std::string detect_mime_type(std::string_view data);

}  // namespace vaxo_server_plugins::code_interpreter::entities
