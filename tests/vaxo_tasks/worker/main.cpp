// A worker with the test tasks, configured like `vaxo worker` from the environment.
#include <iostream>
#include <memory>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/logging.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker.h"
#include "vaxo_tasks/worker/test_tasks.h"

// Builds a task app from the configuration with the test tasks registered, then runs it as a
// worker until a signal ends it. Logging is configured before the queue options are read, and the
// registry is filled before the app takes it. A missing Redis URL or a thrown std::exception ends
// the program with exit code 1.
int main() {
  try {
    auto config = std::make_shared<vaxo_core::ConfigService>();
    vaxo_core::configure_logging(*config);
    auto options = vaxo_tasks::TaskQueueOptions::from_config(*config);
    if (!options.redis_url) {
      std::cerr << "test worker: VAXO_REDIS_URL is not set\n";
      return 1;
    }
    vaxo_tasks::TaskRegistry registry;
    vaxo_tasks_test::register_test_tasks(registry);
    vaxo_tasks::TaskApp app(options, vaxo_core::make_cache_service(*config), config, registry);
    const int concurrency = static_cast<int>(config->get_int("VAXO_WORKER_CONCURRENCY", 2));
    return vaxo_tasks::run_worker_until_signal(app, vaxo_tasks::WorkerOptions{concurrency, {}});
  } catch (const std::exception& e) {
    std::cerr << "test worker: " << e.what() << "\n";
    return 1;
  }
}
