/*
 * Carries a summary job from the request to its result. The request side resolves the account's
 * e-mail, stores the credential under it and runs the job; the job side reads the credential back
 * by the same e-mail. Both sides build the key with google_auth_cache_key, so a change to it
 * affects them together.
 */
#include "vaxo_server_plugins/google_drive/helper/summary_jobs.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_server_plugins/background_task/job_credential.h"
#include "vaxo_server_plugins/background_task/utils.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/services/user_info.h"
#include "vaxo_server_plugins/google_drive/constant.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::google_drive::helper {

// The format must hold "{}", whose position cuts it in two. For example, "k-{}-v" with the e-mail
// E gives at = 2, so "k-" + E + "-v" = "k-E-v".
std::string google_auth_cache_key(std::string_view email) {
  std::string_view format = GOOGLE_AUTH_CACHE_KEY_FORMAT;
  const auto at = format.find("{}");
  std::string key(format.substr(0, at));
  key += email;
  key += format.substr(at + 2);
  return key;
}

std::string account_email(const google::auth::GoogleCredentials& auth_scheme) {
  const Json info = google::services::GoogleUserInfoService(auth_scheme).get_user_info();
  if (info.is_object()) {
    // The string check has to precede get_ref, which throws on a value of another type.
    if (auto it = info.find("email"); it != info.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  throw vaxo_core::VaxoException("Google's user information holds no e-mail address for this account", 502);
}

void save_auth_scheme(vaxo_tasks::TaskApp& app, std::string_view email,
                      const google::auth::GoogleCredentials& auth_scheme, vaxo_core::CacheService& cache_service) {
  background_task::store_job_credential(app, cache_service, google_auth_cache_key(email), auth_scheme.to_json(),
                                        GOOGLE_AUTH_CACHE_TTL);
}

std::unique_ptr<google::auth::GoogleCredentials> read_auth_scheme(vaxo_tasks::TaskApp& app,
                                                                  vaxo_core::CacheService& cache_service,
                                                                  std::string_view email) {
  const std::string text = background_task::read_job_credential(app, cache_service, google_auth_cache_key(email));
  return google::auth::GoogleCredentials::from_json(text, app.config_service);
}

std::optional<Json> run_summary_job(vaxo_tasks::TaskApp& app, const std::string& task, Json args, bool waiting,
                                    const std::string& log_name, const std::string& no_worker_message) {
  if (!background_task::is_worker_available(app)) {
    vaxo_core::get_logger(log_name)->info("{}", no_worker_message);
    // `waiting` plays no part here: even a caller that did not ask to wait is held until the job
    // ends, and gets its value.
    return app.run_inline(task, std::move(args));
  }
  const vaxo_tasks::AsyncResult handle = app.delay(task, std::move(args));
  if (!waiting) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the limit right when the system time is changed. The cast turns
  // fractional seconds into clock ticks.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(app.options().wait_seconds));
  const auto pause = std::chrono::duration<double>(kSummaryPollIntervalSeconds);
  while (true) {
    // The outcome is asked for before the deadline is checked, so even a wait of zero seconds
    // picks up a job that has already finished.
    vaxo_tasks::TaskOutcome outcome = handle.outcome();
    if (outcome.state == vaxo_tasks::TaskState::Success) return std::move(outcome.result);
    if (outcome.state == vaxo_tasks::TaskState::Failure) vaxo_tasks::raise_failure(outcome);
    const auto now = Clock::now();
    if (now >= deadline || app.requests_stopped()) return std::nullopt;  // also once the server stops
    // Sleeps no longer than the time left, so a last question falls at the deadline. With a wait
    // of 1.2 s, the job is asked at about 0, 0.5, 1.0 and 1.2 s, and then none is returned.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(pause),
                                                          deadline - now));
  }
}

}  // namespace vaxo_server_plugins::google_drive::helper
