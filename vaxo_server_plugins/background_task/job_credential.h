#pragma once
// A caller's credential handed to background jobs through the host cache, encrypted with the
// task application's encryption manager, and the task application of this process.
//
//   auto& app = current_task_app();
//   JobCredential credential(app, cache, key, credential_json, 300);  // request side
//   app.chord(group, merge, &credential.lease());                      // the jobs' family
//   credential.queued();                                               // the workers keep it now
//   std::string text = read_job_credential(ctx.app, cache, key);      // inside the job
#include <optional>
#include <string>

#include "vaxo_tasks/job_lease.h"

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

// The credential of one job family (the jobs one request starts), kept for as long as they may
// run: stored encrypted under `key` for `ttl_seconds` on construction; its `lease()` keeps it
// alive while the family's jobs run (written again before each attempt the request runs
// itself; renewed by the workers while queued jobs hold it, see vaxo_tasks/job_lease.h); and it
// is removed when the family ends: by the destructor, unless the family was queued with the
// lease (`queued()`), in which case the worker that finishes the family removes it.
class JobCredential {
 public:
  // Stores the credential; throws what store_job_credential throws.
  JobCredential(vaxo_tasks::TaskApp& app, vaxo_core::CacheService& cache, std::string key,
                const std::string& plain_text, long long ttl_seconds);
  ~JobCredential();
  JobCredential(const JobCredential&) = delete;
  JobCredential& operator=(const JobCredential&) = delete;

  const std::string& key() const { return lease_.key; }
  const vaxo_tasks::JobLease& lease() const { return lease_; }
  // The family's jobs were queued with the lease: the queue keeps the entry alive and removes it.
  void queued() noexcept { owned_ = false; }

 private:
  vaxo_core::CacheService& cache_;
  std::string stored_;  // the encrypted text
  vaxo_tasks::JobLease lease_;
  bool owned_ = true;
};

// For tests: job credentials made on this thread while it lives get `seconds` per renewal in
// place of the lifetime their family names.
class ScopedJobCredentialLifetime {
 public:
  explicit ScopedJobCredentialLifetime(long long seconds);
  ~ScopedJobCredentialLifetime();
  ScopedJobCredentialLifetime(const ScopedJobCredentialLifetime&) = delete;
  ScopedJobCredentialLifetime& operator=(const ScopedJobCredentialLifetime&) = delete;

 private:
  std::optional<long long> previous_;
};

}  // namespace vaxo_server_plugins::background_task
