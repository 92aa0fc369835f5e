/*
 * Looks for a cached summary first and starts a job only on a miss. The account's e-mail ties the
 * steps together: it names the summary entry and the credential entry, and it is the job's only
 * argument.
 */
#include "vaxo_server_plugins/google_drive/helper/summarize_all_files.h"

#include <string>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/background_task/job_credential.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/google_drive/helper/summary_jobs.h"
#include "vaxo_server_plugins/google_drive/tasks/summarize_all_files_by_type_task.h"
#include "vaxo_server_plugins/google_drive/utils/summarize_files.h"

namespace vaxo_server_plugins::google_drive::helper {

Json _return_still_processing_response() {
  return Json{{"is_processing", true},
              {"total_all_files", Json::object()},
              {"total_my_drive_files", Json::object()},
              {"total_shared_with_me_files", Json::object()}};
}

Json summarize_total_files_by_type(const google::auth::GoogleCredentials& auth_scheme,
                                   vaxo_core::CacheService* cache_service, std::optional<bool> waiting) {
  if (cache_service == nullptr) throw vaxo_core::ValueError("cache_service is required");
  const std::string email = account_email(auth_scheme);
  // The e-mail is fetched before the lookup because it is part of the key, so even a cached answer
  // costs a call to Google.
  const auto cached = cache_service->get(utils::get_summarize_all_files_cache_key(email));
  // An empty cached text counts as a miss and starts a new job.
  if (cached && !cached->empty()) return common::deserialize_cache_data(*cached);

  auto& app = background_task::current_task_app();
  // This must come before the job starts: the credential is not among the arguments, and a worker
  // may begin as soon as the job is queued.
  save_auth_scheme(app, email, auth_scheme, *cache_service);
  auto value = run_summary_job(app, tasks::kSummarizeAllFilesByTypeTaskName, Json::array({email}), waiting.value_or(false),
                               "vaxo_server_plugins.google_drive.helper.summarize_all_files",
                               "No worker available, processing all files for " + email + " synchronously");
  if (!value) return _return_still_processing_response();
  return std::move(*value);
}

}  // namespace vaxo_server_plugins::google_drive::helper
