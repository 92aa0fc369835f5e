#include "vaxo_server_plugins/google_drive/utils/summarize_files.h"

namespace vaxo_server_plugins::google_drive::utils {

std::string get_summarize_all_files_cache_key(std::string_view email) {
  std::string key(GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_KEY);
  key += '_';
  key += email;
  return key;
}

std::string get_summarize_files_cache_key(std::string_view email, std::string_view folder_id) {
  std::string key(GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_KEY);
  key += '_';
  key += email;
  key += '_';
  key += folder_id;
  return key;
}

}  // namespace vaxo_server_plugins::google_drive::utils
