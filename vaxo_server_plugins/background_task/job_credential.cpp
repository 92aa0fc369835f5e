#include "vaxo_server_plugins/background_task/job_credential.h"

#include <algorithm>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::background_task {

namespace {

// The lifetime tests give the credentials made on this thread.
thread_local std::optional<long long> t_lifetime;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.background_task.job_credential");
  return l;
}

const vaxo_core::EncryptionManager& encryption_of(const vaxo_tasks::TaskApp& app) {
  if (!app.encryption_manager) {
    throw vaxo_core::ServiceUnavailableError("The task queue has no encryption key for job credentials");
  }
  return *app.encryption_manager;
}

}  // namespace

vaxo_tasks::TaskApp& current_task_app() {
  auto app = vaxo_tasks::current_app();
  if (!app) throw vaxo_core::ServiceUnavailableError("Background jobs are not available in this process");
  return *app;  // the process keeps its application for its whole life
}

void store_job_credential(vaxo_tasks::TaskApp& app, vaxo_core::CacheService& cache, const std::string& key,
                          const std::string& plain_text, long long ttl_seconds) {
  cache.set(key, encryption_of(app).encrypt(plain_text), ttl_seconds);
}

std::string read_job_credential(vaxo_tasks::TaskApp& app, vaxo_core::CacheService& cache, const std::string& key) {
  const auto& encryption = encryption_of(app);
  const auto stored = cache.get(key);
  if (!stored || stored->empty()) {
    throw vaxo_core::ValueError("The stored credential for the job is missing or unreadable");
  }
  try {
    return encryption.decrypt(*stored);
  } catch (const std::exception&) {
    throw vaxo_core::ValueError("The stored credential for the job is missing or unreadable");
  }
}

JobCredential::JobCredential(vaxo_tasks::TaskApp& app, vaxo_core::CacheService& cache, std::string key,
                             const std::string& plain_text, long long ttl_seconds)
    : cache_(cache), stored_(encryption_of(app).encrypt(plain_text)) {
  lease_.key = std::move(key);
  lease_.ttl_seconds = std::max(1LL, t_lifetime.value_or(ttl_seconds));
  lease_.rewrite = [this] { cache_.set(lease_.key, stored_, lease_.ttl_seconds); };
  cache_.set(lease_.key, stored_, lease_.ttl_seconds);
}

JobCredential::~JobCredential() {
  if (!owned_) return;
  try {
    cache_.delete_(lease_.key);
  } catch (const std::exception& e) {
    // The entry runs out after its lifetime.
    logger()->error("Could not remove a job credential: {}", e.what());
  }
}

ScopedJobCredentialLifetime::ScopedJobCredentialLifetime(long long seconds) : previous_(t_lifetime) {
  t_lifetime = seconds;
}

ScopedJobCredentialLifetime::~ScopedJobCredentialLifetime() { t_lifetime = previous_; }

}  // namespace vaxo_server_plugins::background_task
