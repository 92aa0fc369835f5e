#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/zip_archive.h"

#include <zlib.h>

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library {

bool is_memory_error(zip_error_t* error) noexcept {
  const int code = zip_error_code_zip(error);
  return code == ZIP_ER_MEMORY || (code == ZIP_ER_ZLIB && zip_error_code_system(error) == Z_MEM_ERROR);
}

ZipArchive::ZipArchive(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source != nullptr) {
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive_ == nullptr) zip_source_free(source);
  }
  if (archive_ == nullptr) {
    out_of_memory_ = source == nullptr || is_memory_error(&error);
    error_ = zip_error_strerror(&error);
  }
  zip_error_fini(&error);
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library
