#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/zip_archive.h"

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library {

ZipArchive::ZipArchive(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source != nullptr) {
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive_ == nullptr) zip_source_free(source);
  }
  if (archive_ == nullptr) error_ = zip_error_strerror(&error);
  zip_error_fini(&error);
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters::converter_library
