#pragma once
// Task applications and in-process workers for job tests. Header-only: the programs that use it
// link vaxo_tasks and vaxo_core.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/services.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_tasks/broker.h"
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

// Answers the workers' ping of `app` and takes no job, as a worker whose every thread is busy
// does: callers queue their jobs, which then wait. Answers from construction (it waits for its
// first answer, 15 s at most) until destroyed.
class PingOnlyWorker {
 public:
  explicit PingOnlyWorker(vaxo_tasks::TaskApp& app) : broker_(app.broker()), thread_([this] { run(); }) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (app.ping(0.2).empty()) {
      if (std::chrono::steady_clock::now() > deadline) break;
    }
  }
  ~PingOnlyWorker() {
    stop_ = true;
    thread_.join();
  }
  PingOnlyWorker(const PingOnlyWorker&) = delete;
  PingOnlyWorker& operator=(const PingOnlyWorker&) = delete;

 private:
  void run() {
    try {
      vaxo_core::RedisConnection subscription(broker_->pool().address());
      vaxo_core::RedisConnection answers(broker_->pool().address());
      subscription.send({"SUBSCRIBE", broker_->control_channel()});
      while (!stop_) {
        auto r = subscription.poll_reply(std::chrono::milliseconds(100));
        if (!r || !r->is_array() || r->size() != 3 || vaxo_core::reply_str(r->at(0)) != "message") continue;
        broker_->answer_ping(answers, std::string(vaxo_core::reply_str(r->at(2))), "busy-worker");
      }
    } catch (const std::exception&) {
      // Redis went away: no more answers.
    }
  }

  std::shared_ptr<vaxo_tasks::RedisBroker> broker_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
