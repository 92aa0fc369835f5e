#pragma once
// The request side of the whole-Drive file-type summary (POST "/summarize_total_files_by_type").
//
// Answers the summary a job cached for the account within the last hour. Otherwise it stores
// the caller's credential encrypted for the job (30 minutes) and starts the whole-Drive job
// (tasks/summarize_all_files_by_type_task.h): queued when a worker answers the ping, else run in
// the request. A waiting caller polls the queued job every 0.5 s, for at most
// VAXO_TASK_WAIT_SECONDS, and gets its summary; a caller that does not wait, or whose wait runs
// out, gets the still-processing answer
//   {"is_processing": true, "total_all_files": {}, "total_my_drive_files": {},
//    "total_shared_with_me_files": {}}
// and finds the summary by asking again once the job has cached it.
#include <optional>

#include "vaxo_core/json.h"

namespace vaxo_core {
class CacheService;
}
namespace vaxo_server_plugins::google::auth {
class GoogleCredentials;
}

namespace vaxo_server_plugins::google_drive::helper {

using vaxo_core::Json;

// The summary (cached, or the job's value) or the still-processing answer. Throws
// vaxo_core::ValueError "cache_service is required" when `cache_service` is null (before any
// call); the errors of Google's user information, of the cache and of queueing; a failed job's
// vaxo_tasks::TaskFailedError (waiting, or run in the request); and
// vaxo_core::ServiceUnavailableError when the process has no task application.
Json summarize_total_files_by_type(const google::auth::GoogleCredentials& auth_scheme,
                                   vaxo_core::CacheService* cache_service, std::optional<bool> waiting = std::nullopt);

// A new still-processing answer of the whole-Drive summary.
Json _return_still_processing_response();

}  // namespace vaxo_server_plugins::google_drive::helper
