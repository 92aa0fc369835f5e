#pragma once
// The label operations behind the label routes, and the request side of the label statistics:
// a summary cached per e-mail address, else the job compute_label_stats_task started on a
// worker or run in the request.
#include <optional>
#include <string>

#include "vaxo_core/json.h"

namespace vaxo_core {
class CacheService;
}
namespace vaxo_tasks {
class TaskApp;
}
namespace vaxo_server_plugins::google {
namespace auth {
class GoogleCredentials;
}
namespace services {
class GoogleUserInfoService;
}
}  // namespace vaxo_server_plugins::google

namespace vaxo_server_plugins::google_mail {
namespace requests {
struct BaseLabelRequestModel;
struct GetLabelDetailsRequest;
struct CreateLabelsRequest;
struct ModifyLabelsRequest;
struct DeleteLabelRequest;
}  // namespace requests
namespace services {
class GoogleMailLabelsService;
}

namespace helper {

using vaxo_core::Json;

// The label body of a create or change: {"name", "labelListVisibility", "messageListVisibility",
// "type", "color": {"backgroundColor", "textColor"}}. Only the colours are lower-cased; a colour
// that is null or "" is null inside "color"; "color" is left out when both colours are null.
// Every other entry is written even when null (the service drops top-level nulls).
Json build_label_body(const std::optional<std::string>& name, const requests::BaseLabelRequestModel& request);

// users.labels.list. Any failure: ValueError "An error occurred: " + its text.
Json list_labels(const services::GoogleMailLabelsService& service);
// users.labels.get of `label_id`. Any failure: ValueError "An error occurred: " + its text.
Json get_label_details(const requests::GetLabelDetailsRequest& request, const services::GoogleMailLabelsService& service);
// users.labels.create with the label body; Gmail's errors pass unchanged.
Json create_labels(const requests::CreateLabelsRequest& request, const services::GoogleMailLabelsService& service);
// users.labels.update of `label_id` with the label body. Any failure (the service's "No valid
// fields provided for update." included): ValueError with the failure's text alone.
Json modify_labels(const requests::ModifyLabelsRequest& request, const services::GoogleMailLabelsService& service);
// users.labels.delete: {"status": "success", "message": "Label <id> deleted."}. Any failure:
// ValueError "An error occurred: " + its text.
Json delete_labels(const requests::DeleteLabelRequest& request, const services::GoogleMailLabelsService& service);

// What the label statistics answer: the summary (null when the job failed) and the job's error
// text, if any.
struct LabelStatsResult {
  Json stats;
  std::optional<std::string> error;
};

// The label statistics of the account behind `credentials`, keyed by its user information's
// "email":
// - a non-empty summary cached under get_label_stats_cache_key(email): that summary, and nothing
//   else happens;
// - otherwise credentials.to_json(), encrypted with the task application's encryption manager,
//   is stored under get_label_stats_auth_key(email) for GMAIL_LABEL_STATS_CACHE_TTL, then:
//   - no worker answers the ping: the job runs in this thread and its result is answered;
//   - a worker answers: the job is queued; a caller that does not wait (`waiting` false or null)
//     gets none at once; a waiting caller asks for the outcome at once and after every 0.5 s
//     pause, for at most VAXO_TASK_WAIT_SECONDS, and gets the job's result, or none when the
//     bound passed (the job goes on and caches its summary).
// Throws vaxo_core::VaxoException (502) when the user information has no "email" text (nothing
// is read or stored then), the user-information call's and the cache's errors,
// vaxo_core::ServiceUnavailableError when the application has no encryption key or queueing
// fails, and vaxo_tasks::TaskFailedError for a job that ended with an error of its own.
std::optional<LabelStatsResult> handle_label_stats_request(vaxo_tasks::TaskApp& app,
                                                           const google::auth::GoogleCredentials& credentials,
                                                           const google::services::GoogleUserInfoService& user_info_service,
                                                           vaxo_core::CacheService& cache_service,
                                                           std::optional<bool> waiting);
// The same on the task application of this process (vaxo_tasks::current_app()); throws
// vaxo_core::ServiceUnavailableError when there is none.
std::optional<LabelStatsResult> handle_label_stats_request(const google::auth::GoogleCredentials& credentials,
                                                           const google::services::GoogleUserInfoService& user_info_service,
                                                           vaxo_core::CacheService& cache_service,
                                                           std::optional<bool> waiting = std::nullopt);

}  // namespace helper
}  // namespace vaxo_server_plugins::google_mail
