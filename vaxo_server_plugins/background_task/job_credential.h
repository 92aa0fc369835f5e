#pragma once
// A caller's credential handed to background jobs through the host cache, encrypted with the
// task application's encryption manager, and the task application of this process.
//
//   auto& app = current_task_app();
//   store_job_credential(app, cache, key, credential_json, 1800);   // request side
//   std::string text = read_job_credential(ctx.app, cache, key);    // inside the job
#include <string>

namespace vaxo_core {
class CacheService;
}
namespace vaxo_tasks {
class TaskApp;
}

namespace vaxo_server_plugins::background_task {

// The task application of this process (vaxo_tasks::current_app()). Throws
// vaxo_core::ServiceUnavailableError when the process has none.
vaxo_tasks::TaskApp& current_task_app();

// Encrypts `plain_text` with the application's encryption manager and stores it under `key` for
// `ttl_seconds`. Throws vaxo_core::ServiceUnavailableError when the application has no
// encryption manager, and what the cache throws.
void store_job_credential(vaxo_tasks::TaskApp& app, vaxo_core::CacheService& cache, const std::string& key,
                          const std::string& plain_text, long long ttl_seconds);
// The plain text stored under `key`. Throws vaxo_core::ValueError "The stored credential for the
// job is missing or unreadable" when the entry is gone, or cannot be decrypted.
std::string read_job_credential(vaxo_tasks::TaskApp& app, vaxo_core::CacheService& cache, const std::string& key);

}  // namespace vaxo_server_plugins::background_task
