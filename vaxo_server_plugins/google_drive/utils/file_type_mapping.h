#pragma once
// The category of a Drive file for the file-type summaries, from its MIME type.
//
//   get_file_type_category("application/pdf")   // "documents"
//   get_file_type_category("image/png")         // "others"
#include <string>
#include <string_view>
#include <unordered_map>

namespace vaxo_server_plugins::google_drive::utils {

// The five categories; "others" is every MIME type the table lacks.
inline constexpr std::string_view kDocuments = "documents";
inline constexpr std::string_view kSpreadsheets = "spreadsheets";
inline constexpr std::string_view kPresentations = "presentations";
inline constexpr std::string_view kFormsAndTemplates = "forms_and_templates";
inline constexpr std::string_view kOthers = "others";

// MIME type -> category, for the 20 MIME types the summaries know (Google's own documents,
// spreadsheets, presentations and forms, and the common office, text and PDF formats; Word and
// Excel templates count as "forms_and_templates"). Built once.
const std::unordered_map<std::string_view, std::string_view>& MIMETYPE_TO_FILE_TYPE();

// The category of `mime_type`: an exact lookup (case counts, nothing trimmed, a type with
// parameters is not found); "others" for any type the table lacks, the empty text included.
std::string_view get_file_type_category(std::string_view mime_type);

}  // namespace vaxo_server_plugins::google_drive::utils
