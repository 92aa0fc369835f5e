#pragma once
// The file types the Docs plug-in takes for documents.
#include <array>
#include <string_view>

#include "vaxo_server_plugins/common/mimetypes.h"

namespace vaxo_server_plugins::google_docs::common {

// A Google Docs document, then an Open XML word-processing file.
inline constexpr std::array<std::string_view, 2> GOOGLE_DOCS_SUPPORTED_MIME_TYPES = {
    vaxo_server_plugins::common::MimeTypes::GOOGLE_DOCS, vaxo_server_plugins::common::MimeTypes::DOCX};

// Whether `mime_type` is one of GOOGLE_DOCS_SUPPORTED_MIME_TYPES (exact text).
constexpr bool is_supported_mime_type(std::string_view mime_type) {
  for (std::string_view supported : GOOGLE_DOCS_SUPPORTED_MIME_TYPES) {
    if (supported == mime_type) return true;
  }
  return false;
}

}  // namespace vaxo_server_plugins::google_docs::common
