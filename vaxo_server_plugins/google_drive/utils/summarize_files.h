#pragma once
// Keys of the file-type summaries' result entries in the host cache. Each part goes in as its
// plain text (nothing escaped, trimmed or lower-cased); the two fixed prefixes differ, so a
// whole-Drive key never equals a folder key.
//
//   get_summarize_all_files_cache_key("ana@example.com")
//     // "google_drive_summarize_all_files_ana@example.com"
//   get_summarize_files_cache_key("ana@example.com", "F1")
//     // "google_drive_summarize_folder_total_files_ana@example.com_F1"
#include <string>
#include <string_view>

namespace vaxo_server_plugins::google_drive::utils {

inline constexpr std::string_view GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_KEY = "google_drive_summarize_all_files";
inline constexpr std::string_view GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_KEY =
    "google_drive_summarize_folder_total_files";

// The whole-Drive result key of a Google account's e-mail.
std::string get_summarize_all_files_cache_key(std::string_view email);
// The result key of one folder tree of a Google account's e-mail.
std::string get_summarize_files_cache_key(std::string_view email, std::string_view folder_id);

}  // namespace vaxo_server_plugins::google_drive::utils
