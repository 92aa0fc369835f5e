#pragma once
// Settings of the folder file-type summary (fixed values, not read from the configuration).
namespace vaxo_server_plugins::google_drive::constants::summarize_folder_files {

// Marker text of a summary in progress; no operation writes or reads it.
inline constexpr const char* GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_PROCESSING_VALUE = "processing";
// Seconds every folder result entry lives in the host cache.
inline constexpr long long GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_TTL = 3600;
// Retries the folder job may ask for (it asks for none).
inline constexpr int GOOGLE_DRIVE_SUMMARIZE_FOLDER_TASK_MAX_RETRY = 3;
// Kept for the summaries' shared settings table; no operation reads it.
inline constexpr int GOOGLE_DRIVE_SUMMARIZE_FOLDER_CACHE_RETRY_COUNT = 5;
// Seconds before a retry of the folder job that names no countdown.
inline constexpr double GOOGLE_DRIVE_SUMMARIZE_FOLDER_CACHE_RETRY_DELAY_SECONDS = 2.0;

}  // namespace vaxo_server_plugins::google_drive::constants::summarize_folder_files
