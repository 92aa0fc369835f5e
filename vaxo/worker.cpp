// vaxo worker [--concurrency N] [--data-dir D]: runs background jobs taken from the task queue in
// Redis (VAXO_REDIS_URL) until SIGTERM or SIGINT, then finishes its running jobs and exits 0.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "vaxo/commands.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/logging.h"
#include "vaxo_server_plugins/background_task/tasks.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker.h"

namespace vaxo {

namespace {

constexpr const char* kUsage = "usage: vaxo worker [--concurrency N] [--data-dir D]";

bool parse_positive(const std::string& text, int& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out > 0;
}

}  // namespace

int run_worker(const std::vector<std::string>& args) {
  if (asks_for_help(args)) {
    std::cout << kUsage << "\n";
    return 0;
  }
  std::optional<int> concurrency;
  std::optional<std::string> data_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--concurrency" || a == "--data-dir") && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (a == "--data-dir") {
        data_dir = v;
      } else {
        int n = 0;
        if (!parse_positive(v, n)) {
          std::cerr << kUsage << "\n";
          return 2;
        }
        concurrency = n;
      }
    } else {
      std::cerr << kUsage << "\n";
      return 2;
    }
  }

  try {
    auto config = vaxo_core::ConfigService::load_default();
    vaxo_core::configure_logging(*config);
    auto options = vaxo_tasks::TaskQueueOptions::from_config(*config);
    if (!options.redis_url) {
      std::cerr << "vaxo worker: VAXO_REDIS_URL is not set; the worker takes its jobs from Redis "
                   "and needs it\n";
      return 1;
    }
    if (!concurrency) {
      const long long fallback = std::max(1u, std::thread::hardware_concurrency());
      const long long n = config->get_int("VAXO_WORKER_CONCURRENCY", fallback);
      if (n < 1 || n > 1024)
        throw vaxo_core::ConfigurationError("Setting VAXO_WORKER_CONCURRENCY must be between 1 and 1024");
      concurrency = static_cast<int>(n);
    }
    const std::filesystem::path dir = data_dir.value_or(config->get_string("VAXO_DATA_DIR", "./var"));
    std::filesystem::create_directories(dir);

    auto app = std::make_shared<vaxo_tasks::TaskApp>(options, vaxo_core::make_cache_service(*config),
                                                     config);
    app->encryption_manager = std::make_shared<vaxo_core::EncryptionManager>(*config, dir);
    vaxo_server_plugins::background_task::apply_plugin_task_settings(*config);
    vaxo_server_plugins::background_task::register_plugin_tasks(app->registry());
    vaxo_tasks::set_current_app(app);
    const int rc = vaxo_tasks::run_worker_until_signal(*app, vaxo_tasks::WorkerOptions{*concurrency, {}});
    vaxo_tasks::set_current_app(nullptr);
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "vaxo worker: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vaxo

