#pragma once
// The request side of the folder file-type summary (POST "/summarize_folder_files_by_type").
//
// Answers {"folder_id", "summary"} around the counts a job cached for the account and folder
// within the last hour, handing it to the callback sender for the callback URLs when there are
// any (the answer does not wait for them). Otherwise it
// stores the caller's credential encrypted for the job (30 minutes) and starts the folder job
// (tasks/summarize_folder_files_by_type_task.h), which posts its own result to the callback
// URLs: queued when a worker answers the ping, else run in the request. Only a caller that
// gives no callback URL and asks to wait is kept waiting for a queued job (polled every 0.5 s,
// for at most VAXO_TASK_WAIT_SECONDS); every other queued run, and a wait that runs out, answers
//   {"is_processing": true, "folder_id": folder_id, "summary": {}}
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/json.h"

namespace vaxo_core {
class CacheService;
}
namespace vaxo_server_plugins::google::auth {
class GoogleCredentials;
}

namespace vaxo_server_plugins::google_drive::helper {

using vaxo_core::Json;

// The folder answer (cached, or the job's value) or the still-processing answer. `folder_id`
// is used unchanged in the keys, the job's arguments and the answers. Throws
// vaxo_core::ValueError "cache_service is required" when `cache_service` is null (before any
// call); the errors of Google's user information, of the cache and of queueing; a failed job's
// vaxo_tasks::TaskFailedError (waiting, or run in the request); and
// vaxo_core::ServiceUnavailableError when the process has no task application.
Json summarize_folder_total_files_by_type(const google::auth::GoogleCredentials& auth_scheme,
                                          vaxo_core::CacheService* cache_service, const std::string& folder_id,
                                          const std::optional<std::vector<std::string>>& callback_urls = std::nullopt,
                                          std::optional<bool> waiting = std::nullopt);

// {"folder_id": folder_id, "summary": cached_result}, handed to the callback sender for the
// callback URLs (each up to 5 attempts, failures logged) and answered at once.
Json _return_response(const Json& cached_result, const std::string& folder_id,
                      const std::optional<std::vector<std::string>>& callback_urls);

// A new still-processing answer of the folder summary.
Json _return_still_processing_response(const std::string& folder_id);

}  // namespace vaxo_server_plugins::google_drive::helper
