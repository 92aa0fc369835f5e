#pragma once
// What the two file-type summaries share between their request side and their jobs: the
// credential entry through which a request hands the caller's Google credential to a job, the
// account's e-mail that names every summary entry, and the road of one job (queued for a
// worker and waited for within bounds, or run in the request).
//
//   const std::string email = account_email(credentials);
//   save_auth_scheme(app, email, credentials, cache);            // request side
//   auto value = run_summary_job(app, name, args, waiting, log);  // none: still processing
//   auto credential = read_auth_scheme(ctx.app, cache, email);    // inside the job
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vaxo_core/json.h"

namespace vaxo_core {
class CacheService;
}
namespace vaxo_tasks {
class TaskApp;
}
namespace vaxo_server_plugins::google::auth {
class GoogleCredentials;
}

namespace vaxo_server_plugins::google_drive::helper {

using vaxo_core::Json;

// The pause between two questions of a waiting request about its queued job.
inline constexpr double kSummaryPollIntervalSeconds = 0.5;

// The credential entry's key: GOOGLE_AUTH_CACHE_KEY_FORMAT with the e-mail in place of "{}".
std::string google_auth_cache_key(std::string_view email);

// The e-mail of the Google account behind `auth_scheme`, from Google's user information (one
// call). Throws the call's errors, and vaxo_core::VaxoException (502) when the answer holds no
// e-mail text.
std::string account_email(const google::auth::GoogleCredentials& auth_scheme);

// Stores auth_scheme.to_json() encrypted under google_auth_cache_key(email) for
// GOOGLE_AUTH_CACHE_TTL seconds, replacing an earlier entry. Throws
// vaxo_core::ServiceUnavailableError when `app` has no encryption key, and what the cache throws.
void save_auth_scheme(vaxo_tasks::TaskApp& app, std::string_view email,
                      const google::auth::GoogleCredentials& auth_scheme, vaxo_core::CacheService& cache_service);

// The credential stored under google_auth_cache_key(email), decrypted and rebuilt with the
// application's configuration service. Throws vaxo_core::ValueError "The stored credential for
// the job is missing or unreadable" when the entry is gone or cannot be decrypted, and the
// errors of GoogleCredentials::from_json for text that is no credential.
std::unique_ptr<google::auth::GoogleCredentials> read_auth_scheme(vaxo_tasks::TaskApp& app,
                                                                  vaxo_core::CacheService& cache_service,
                                                                  std::string_view email);

// Runs the job `task` with `args`. When a worker answers the ping it is queued: a caller that
// waits asks for its outcome at once and then every kSummaryPollIntervalSeconds, for at most
// VAXO_TASK_WAIT_SECONDS, and gets the job's value; a caller that does not wait, or whose wait
// ran out, gets none (the job goes on alone). Without a worker, `no_worker_message` is logged
// at info level by `log_name`'s logger and the job runs in this thread; its value is answered.
// A job that failed raises vaxo_tasks::TaskFailedError with its message (and status); queueing
// errors reach the caller.
std::optional<Json> run_summary_job(vaxo_tasks::TaskApp& app, const std::string& task, Json args, bool waiting,
                                    const std::string& log_name, const std::string& no_worker_message);

}  // namespace vaxo_server_plugins::google_drive::helper
