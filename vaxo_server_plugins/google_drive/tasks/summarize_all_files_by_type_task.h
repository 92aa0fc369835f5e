#pragma once
// The whole-Drive summary job: counts every file a Google account reaches in Drive by category
// (utils/file_type_mapping.h), split into files whose first parent lies in the account's My
// Drive tree and all others (shared with the account), caches the result for an hour and
// answers it.
//
// Summary: {"total_all_files": {...}, "total_shared_with_me_files": {...},
// "total_my_drive_files": {...}}, each a map category -> count (categories in the order their
// first file was listed, no zero counts); per category the first equals the sum of the others.
//
// The job takes the account's e-mail only; the credential comes from the entry the request side
// stored encrypted under GOOGLE_AUTH_CACHE_KEY_FORMAT. A count that fails anywhere (a Drive
// error on the root, folder or file listing, a file without "mimeType") fails the job: nothing
// is cached, and an earlier result stays in place.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_core {
class CacheService;
}
namespace vaxo_server_plugins::google_drive::services {
class GoogleDriveFileService;
}

namespace vaxo_server_plugins::google_drive::tasks {

using vaxo_core::Json;

// Registered name of the job.
inline constexpr const char* kSummarizeAllFilesByTypeTaskName =
    "vaxo_server_plugins.google_drive.tasks.summarize_all_files_by_type_task.summarize_all_files_by_type_task";

// The job: argument `email` (a list [email] or {"email": ...}). Reads the credential entry,
// builds one Drive file service and answers _process_all_files_summary. Throws
// std::invalid_argument for arguments that do not fit, vaxo_core::ValueError when the
// credential entry is missing or unreadable, vaxo_core::ServiceUnavailableError when the task
// application has no cache service or encryption key, and what the count throws.
Json summarize_all_files_by_type_task(vaxo_tasks::TaskContext& ctx, const Json& args);

// Builds the My Drive folder set, then walks the non-folder, non-trashed files 100 a page
// ("fields" "nextPageToken, kind, incompleteSearch, files(mimeType, parents)"), counts them and
// stores the summary under get_summarize_all_files_cache_key(email) for an hour. Throws Drive's
// errors (google::GoogleApiError, vaxo_http::HttpError), std::out_of_range / a JSON type error
// for a file without "mimeType", what the cache throws, and vaxo_core::SoftTimeLimitExceeded
// past the job's soft limit; then nothing is stored.
Json _process_all_files_summary(const std::string& email, vaxo_core::CacheService& cache_service,
                                const services::GoogleDriveFileService& file_service);

// The ids of the My Drive root and every non-trashed folder below it, walked breadth-first one
// folder listing at a time. Empty when the root's id cannot be found. Throws Drive's errors.
std::unordered_set<std::string> _get_user_drive_folder_ids(const services::GoogleDriveFileService& file_service);

// The My Drive root folder's id: the first parent of the first item of one listing of
// "'root' in parents"; none when the answer has no such item or parent. Throws the listing's
// errors.
std::optional<std::string> _get_root_folder_id(const services::GoogleDriveFileService& file_service);

// The ids of the non-trashed folders directly inside `parent_folder_id`, in listing order, every
// page followed. The id enters Drive's query with "\" and "'" escaped. Throws Drive's errors and
// a JSON error for an entry without "id".
std::vector<std::string> _get_all_folders_children_ids(const std::string& parent_folder_id,
                                                       const services::GoogleDriveFileService& file_service);

// Registers the job under kSummarizeAllFilesByTypeTaskName (3 retries, 2 s default delay; the
// job asks for none).
void register_summarize_all_files_tasks(vaxo_tasks::TaskRegistry& registry);

}  // namespace vaxo_server_plugins::google_drive::tasks
