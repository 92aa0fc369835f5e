#pragma once
// A zip archive read from memory (libzip), for the readers of Office packages.
#include <zip.h>

#include <string>

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library {

// Open while it lives; empty (get() is null, error() says why, in libzip's words) when the bytes
// are no zip archive, or libzip could not have the memory to open it (out_of_memory()). The
// bytes must outlive it.
class ZipArchive {
 public:
  explicit ZipArchive(const std::string& bytes);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  zip_t* get() const noexcept { return archive_; }
  const std::string& error() const noexcept { return error_; }
  bool out_of_memory() const noexcept { return out_of_memory_; }

 private:
  zip_t* archive_ = nullptr;
  std::string error_;
  bool out_of_memory_ = false;
};

// Whether a libzip error is a refused allocation (its own, or zlib's while inflating).
bool is_memory_error(zip_error_t* error) noexcept;

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library
