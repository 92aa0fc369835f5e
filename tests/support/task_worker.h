#pragma once
// Task applications and in-process workers for job tests. Header-only: the programs that use it
// link vaxo_tasks and vaxo_core.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/services.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker.h"

namespace vaxo_test {

// Starts a worker of `app` with `concurrency` threads and waits until it answers a ping (15 s at
// most): a worker subscribes a moment after start(), and a job queued before could be taken only
// after the caller has decided that no worker runs. Throws std::runtime_error when it never answers.
// The worker stops and joins its threads when it is destroyed.
inline std::unique_ptr<vaxo_tasks::Worker> start_worker(vaxo_tasks::TaskApp& app, int concurrency) {
  auto worker = std::make_unique<vaxo_tasks::Worker>(app, vaxo_tasks::WorkerOptions{.concurrency = concurrency, .name = ""});
  worker->start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (app.ping(0.2).empty()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the test worker never answered a ping");
  }
  return worker;
}

// A test's task application: on Redis (cache and queue) under a key prefix of its own, or on the
// in-process cache with no queue; jobs reach a random encryption key.
struct TestTaskApp {
  std::shared_ptr<vaxo_core::CacheService> cache;
  std::shared_ptr<vaxo_tasks::TaskApp> app;
  std::string redis_url, prefix;  // empty without Redis
};

// Builds one with `registry` and `options` (its Redis URL and prefix are set here: `name` and a
// fresh id). None when Redis is asked for and scripts/test did not start it.
inline std::optional<TestTaskApp> make_test_task_app(bool redis, std::string_view name,
                                                     vaxo_tasks::TaskRegistry& registry,
                                                     vaxo_tasks::TaskQueueOptions options = {}) {
  TestTaskApp made;
  if (redis) {
    auto url = redis_url();
    if (!url) return std::nullopt;
    made.redis_url = *url;
    made.prefix = std::string(name) + ":" + vaxo_tasks::new_task_id();
    options.redis_url = made.redis_url;
    options.prefix = made.prefix;
    made.cache = std::make_shared<vaxo_core::RedisCacheService>(made.redis_url, made.prefix + ":cache:");
  } else {
    made.cache = std::make_shared<vaxo_core::InProcessCacheService>();
  }
  made.app = std::make_shared<vaxo_tasks::TaskApp>(options, made.cache, std::make_shared<vaxo_core::ConfigService>(),
                                                   registry);
  made.app->encryption_manager = std::make_shared<vaxo_core::EncryptionManager>(
      vaxo_core::EncryptionManager::from_key(vaxo_core::random_bytes(32)));
  return made;
}

}  // namespace vaxo_test
