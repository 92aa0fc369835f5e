/*
 * Answers a folder's file counts from the cache or through a job. On a hit, the answer passes
 * through a callback wrapper that also delivers it to the callback URLs; on a miss, the URLs
 * travel with the job's arguments instead. The account's e-mail and the folder ID together name
 * the cached entry.
 */
#include "vaxo_server_plugins/google_drive/helper/summarize_folder_files.h"

#include <utility>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_server_plugins/background_task/job_credential.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/google_drive/helper/summary_jobs.h"
#include "vaxo_server_plugins/google_drive/tasks/summarize_folder_files_by_type_task.h"
#include "vaxo_server_plugins/google_drive/utils/summarize_files.h"

namespace vaxo_server_plugins::google_drive::helper {

namespace {

constexpr const char* kLoggerName = "vaxo_server_plugins.google_drive.helper.summarize_folder_files";

// Keeps absent and empty apart: no list becomes null, an empty list becomes [].
Json urls_json(const std::optional<std::vector<std::string>>& callback_urls) {
  return callback_urls ? Json(*callback_urls) : Json();
}

// The wrapper is built once, on the first call, and reused. Its inner function returns a pair: the
// answer for the caller, then the URLs to deliver it to.
const auto& response_delivery() {
  static const auto wrapped = common::with_callbacks(
      [](const Json& cached_result, const std::string& folder_id,
         const std::optional<std::vector<std::string>>& callback_urls) -> std::pair<Json, Json> {
        if (callback_urls && !callback_urls->empty()) {
          vaxo_core::get_logger(kLoggerName)->info("Sending folder summary for folder ID: {}", folder_id);
        }
        return {Json{{"folder_id", folder_id}, {"summary", cached_result}}, urls_json(callback_urls)};
      },
      [] {
        // The cached answer is the request's: its deliveries go to the callback sender.
        common::CallbackOptions options;
        // Deliveries run in the background, so a slow callback URL does not hold up the cached
        // answer.
        options.background = true;
        return options;
      }());
  return wrapped;
}

}  // namespace

Json _return_response(const Json& cached_result, const std::string& folder_id,
                      const std::optional<std::vector<std::string>>& callback_urls) {
  return response_delivery()(cached_result, folder_id, callback_urls);
}

Json _return_still_processing_response(const std::string& folder_id) {
  return Json{{"is_processing", true}, {"folder_id", folder_id}, {"summary", Json::object()}};
}

Json summarize_folder_total_files_by_type(const google::auth::GoogleCredentials& auth_scheme,
                                          vaxo_core::CacheService* cache_service, const std::string& folder_id,
                                          const std::optional<std::vector<std::string>>& callback_urls,
                                          std::optional<bool> waiting) {
  if (cache_service == nullptr) throw vaxo_core::ValueError("cache_service is required");
  // An empty URL list counts as none. With waiting true, [] gives must_wait true, while a list of
  // one URL gives false, since that caller is served by the callback.
  const bool must_wait = (!callback_urls || callback_urls->empty()) && waiting.value_or(false);
  const std::string email = account_email(auth_scheme);
  const auto cached = cache_service->get(utils::get_summarize_files_cache_key(email, folder_id));
  if (cached && !cached->empty()) {
    return _return_response(common::deserialize_cache_data(*cached), folder_id, callback_urls);
  }

  auto& app = background_task::current_task_app();
  // The credential has to be in the cache before the job can run, as the arguments carry only the
  // e-mail under which it is stored.
  save_auth_scheme(app, email, auth_scheme, *cache_service);
  auto value = run_summary_job(app, tasks::kSummarizeFolderFilesByTypeTaskName,
                               Json::array({folder_id, email, urls_json(callback_urls)}), must_wait, kLoggerName,
                               "No worker available, processing folder " + folder_id + " synchronously");
  // No value means the job is queued but its result was not obtained here; a run inside the
  // request gives one.
  if (!value) return _return_still_processing_response(folder_id);
  return std::move(*value);
}

}  // namespace vaxo_server_plugins::google_drive::helper
