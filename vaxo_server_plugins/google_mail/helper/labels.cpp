#include "vaxo_server_plugins/google_mail/helper/labels.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/background_task/job_credential.h"
#include "vaxo_server_plugins/background_task/utils.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/services/user_info.h"
#include "vaxo_server_plugins/google_mail/constants.h"
#include "vaxo_server_plugins/google_mail/helper/common.h"
#include "vaxo_server_plugins/google_mail/requests/labels.h"
#include "vaxo_server_plugins/google_mail/services/labels.h"
#include "vaxo_server_plugins/google_mail/tasks/label_stats_task.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::google_mail::helper {

namespace {

// The pause between two questions of a waiting request about its queued job.
constexpr double kLabelStatsPollSeconds = 0.5;

// A colour as the label body carries it: null for null or "", else lower-cased.
Json colour(const std::optional<std::string>& value) {
  if (!value || value->empty()) return nullptr;
  std::string lower = *value;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The account's address from its user information; the statistics of an account whose address
// is unknown have no key of their own and are refused.
std::string account_email(const google::services::GoogleUserInfoService& user_info_service) {
  const Json info = user_info_service.get_user_info();
  if (info.is_object()) {
    const auto it = info.find("email");
    if (it != info.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  throw vaxo_core::VaxoException("Google's user information holds no e-mail address for this account", 502);
}

// The job's answer [summary, error] (a pair, or the two-element list the queue carries).
LabelStatsResult stats_result(const Json& answer) {
  if (!answer.is_array() || answer.size() != 2 || !(answer[1].is_null() || answer[1].is_string())) {
    throw vaxo_core::VaxoException("The label statistics job gave no result pair", 500);
  }
  LabelStatsResult result{answer[0], std::nullopt};
  if (answer[1].is_string()) result.error = answer[1].get<std::string>();
  return result;
}

}  // namespace

Json build_label_body(const std::optional<std::string>& name, const requests::BaseLabelRequestModel& request) {
  Json body = Json::object();
  body["name"] = optional_text(name);
  body["labelListVisibility"] = optional_text(request.label_list_visibility);
  body["messageListVisibility"] = optional_text(request.message_list_visibility);
  body["type"] = optional_text(request.type);
  if (request.bgcolor || request.textcolor) {
    body["color"] = Json{{"backgroundColor", colour(request.bgcolor)}, {"textColor", colour(request.textcolor)}};
  }
  return body;
}

Json list_labels(const services::GoogleMailLabelsService& service) {
  try {
    return service.list_labels();
  } catch (const std::exception& error) {
    rethrow_prefixed(error);
  }
}

Json get_label_details(const requests::GetLabelDetailsRequest& request,
                       const services::GoogleMailLabelsService& service) {
  try {
    return service.get_label_details(request.label_id);
  } catch (const std::exception& error) {
    rethrow_prefixed(error);
  }
}

Json create_labels(const requests::CreateLabelsRequest& request, const services::GoogleMailLabelsService& service) {
  return service.create_labels(build_label_body(request.name, request));
}

Json modify_labels(const requests::ModifyLabelsRequest& request, const services::GoogleMailLabelsService& service) {
  try {
    return service.modify_labels(request.label_id, build_label_body(request.name, request));
  } catch (const std::exception& error) {
    rethrow_with_text(error, error.what());
  }
}

Json delete_labels(const requests::DeleteLabelRequest& request, const services::GoogleMailLabelsService& service) {
  try {
    return service.delete_label(request.label_id);
  } catch (const std::exception& error) {
    rethrow_prefixed(error);
  }
}

std::optional<LabelStatsResult> handle_label_stats_request(vaxo_tasks::TaskApp& app,
                                                           const google::auth::GoogleCredentials& credentials,
                                                           const google::services::GoogleUserInfoService& user_info_service,
                                                           vaxo_core::CacheService& cache_service,
                                                           std::optional<bool> waiting) {
  const std::string email = account_email(user_info_service);
  if (const auto cached = cache_service.get(tasks::get_label_stats_cache_key(email)); cached && !cached->empty()) {
    return LabelStatsResult{common::deserialize_cache_data(*cached), std::nullopt};
  }
  background_task::store_job_credential(app, cache_service, tasks::get_label_stats_auth_key(email),
                                        credentials.to_json(), GMAIL_LABEL_STATS_CACHE_TTL);
  const Json args = Json::array({email});
  if (!background_task::is_worker_available(app)) {
    return stats_result(app.run_inline(tasks::kComputeLabelStatsTaskName, args));
  }
  const vaxo_tasks::AsyncResult handle = app.delay(tasks::kComputeLabelStatsTaskName, args);
  if (!waiting.value_or(false)) return std::nullopt;

  // The wait is bounded by the host's job wait; past it the caller hears that the statistics are
  // still being prepared, and the job goes on to cache them.
  using Clock = std::chrono::steady_clock;
  const auto bound = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(app.options().wait_seconds));
  const auto pause = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kLabelStatsPollSeconds));
  const auto deadline = Clock::now() + bound;
  while (true) {
    vaxo_tasks::TaskOutcome outcome = handle.outcome();
    if (outcome.state == vaxo_tasks::TaskState::Success) return stats_result(outcome.result);
    if (outcome.state == vaxo_tasks::TaskState::Failure) vaxo_tasks::raise_failure(outcome);
    const auto now = Clock::now();
    if (now >= deadline || app.requests_stopped()) return std::nullopt;  // also once the server stops
    std::this_thread::sleep_for(std::min(pause, deadline - now));
  }
}

std::optional<LabelStatsResult> handle_label_stats_request(const google::auth::GoogleCredentials& credentials,
                                                           const google::services::GoogleUserInfoService& user_info_service,
                                                           vaxo_core::CacheService& cache_service,
                                                           std::optional<bool> waiting) {
  return handle_label_stats_request(background_task::current_task_app(), credentials, user_info_service, cache_service,
                                    waiting);
}

}  // namespace vaxo_server_plugins::google_mail::helper
