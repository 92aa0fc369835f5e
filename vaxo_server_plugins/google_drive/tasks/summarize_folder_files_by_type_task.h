#pragma once
// The folder summary job: counts every file in a Drive folder's tree by category
// (utils/file_type_mapping.h), caches the totals of every folder it walks for an hour, and
// delivers {"folder_id", "summary"} to the caller's callback URLs: on a worker before the job
// returns, in a request through the callback sender (no caller waits for the receivers).
//
// The walk is depth-first in Drive's listing order and keeps its own stack (no recursion, so a
// deep tree cannot exhaust the thread's stack). A subfolder whose entry is cached contributes
// its cached totals without being listed; every folder whose walk completes gets its own entry
// before its parent goes on. Folders are never counted; trashed items are not listed. A folder
// with several parents in the tree counts under each, from the entry its first walk wrote; a
// folder that lists one of the folders being walked above it (or itself) would lead round in a
// circle, and that child adds nothing.
//
// A walk that fails anywhere fails the job: the failing folder and the folders above it cache
// nothing (subfolders finished before keep their entries), and the callback URLs receive
// {"folder_id", "summary": {}, "error": message}. A missing credential entry fails the job
// before anything is listed or posted.
#include <string>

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
inline constexpr const char* kSummarizeFolderFilesByTypeTaskName =
    "vaxo_server_plugins.google_drive.tasks.summarize_folder_files_by_type_task.summarize_folder_files_by_type_task";

// The job: arguments (folder_id, email, callback_urls = null) as a list or by name. Answers
// {"folder_id": folder_id, "summary": counts} after delivering it (return_folder_summary). Throws
// std::invalid_argument for arguments that do not fit, vaxo_core::ValueError when the
// credential entry is missing or unreadable, vaxo_core::ServiceUnavailableError when the task
// application has no cache service or encryption key, and the walk's error.
Json summarize_folder_files_by_type_task(vaxo_tasks::TaskContext& ctx, const Json& args);

// Delivers {"folder_id", "summary"} to the callback URLs (null, a list or a JSON list text; each
// URL up to 5 attempts, failures logged): on a worker in this thread, else through the callback
// sender; then answers it.
Json return_folder_summary(const Json& summary, const std::string& folder_id, const Json& callback_urls);

// The counts of the tree under `folder_id` (category -> count, in the order first met), with
// every completed folder's counts stored under get_summarize_files_cache_key(email, folder) for
// GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_TTL. Each folder is listed 100 a page
// ("q" "trashed = false and '<id>' in parents", the id escaped; "fields" "nextPageToken, kind,
// incompleteSearch, files(id, mimeType)"). Throws Drive's errors, a JSON error for a listed
// file without "mimeType" (or a folder without "id"), vaxo_core::ValueError for a cached
// subfolder entry that is no map of counts, what the cache throws, and
// vaxo_core::SoftTimeLimitExceeded past the job's soft limit.
Json _process_folder_summary(const std::string& email, const std::string& folder_id,
                             vaxo_core::CacheService& cache_service,
                             const services::GoogleDriveFileService& file_service);

// Registers the job under kSummarizeFolderFilesByTypeTaskName (3 retries, 2 s default delay;
// the job asks for none).
void register_summarize_folder_files_tasks(vaxo_tasks::TaskRegistry& registry);

}  // namespace vaxo_server_plugins::google_drive::tasks
