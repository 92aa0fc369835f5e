#include "vaxo_server_plugins/google_drive/utils/file_type_mapping.h"

#include "vaxo_server_plugins/common/mimetypes.h"

namespace vaxo_server_plugins::google_drive::utils {

const std::unordered_map<std::string_view, std::string_view>& MIMETYPE_TO_FILE_TYPE() {
  using common::MimeTypes;
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {MimeTypes::GOOGLE_DOCS, kDocuments},
      {MimeTypes::DOC, kDocuments},
      {MimeTypes::DOCX, kDocuments},
      {MimeTypes::ODT, kDocuments},
      {MimeTypes::TXT, kDocuments},
      {MimeTypes::RTF, kDocuments},
      {MimeTypes::PDF, kDocuments},
      {MimeTypes::MARKDOWN, kDocuments},  // MimeTypes::MD is the same type
      {MimeTypes::GOOGLE_SPREADSHEET, kSpreadsheets},
      {MimeTypes::XLS, kSpreadsheets},
      {MimeTypes::XLSX, kSpreadsheets},
      {MimeTypes::ODS, kSpreadsheets},
      {MimeTypes::CSV, kSpreadsheets},
      {MimeTypes::GOOGLE_SLIDE, kPresentations},
      {MimeTypes::PPT, kPresentations},
      {MimeTypes::PPTX, kPresentations},
      {MimeTypes::ODP, kPresentations},
      {MimeTypes::GOOGLE_FORM, kFormsAndTemplates},
      {MimeTypes::DOTX, kFormsAndTemplates},
      {MimeTypes::XLTX, kFormsAndTemplates},
  };
  return table;
}

std::string_view get_file_type_category(std::string_view mime_type) {
  const auto& table = MIMETYPE_TO_FILE_TYPE();
  const auto it = table.find(mime_type);
  return it == table.end() ? kOthers : it->second;
}

}  // namespace vaxo_server_plugins::google_drive::utils
