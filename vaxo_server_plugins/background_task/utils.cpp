#include "vaxo_server_plugins/background_task/utils.h"

#include "vaxo_core/logging.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::background_task {
namespace {
const std::shared_ptr<spdlog::logger>& utils_logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.background_task.utils");
  return l;
}
}  // namespace

bool is_worker_available(const std::function<std::vector<std::string>()>& ping) {
  try {
    auto replies = ping();
    bool available = !replies.empty();
    utils_logger()->info("Worker available: {}", available ? "True" : "[]");
    return available;
  } catch (const std::exception& e) {
    utils_logger()->error("Failed to check worker availability: {}", e.what());
    return false;
  }
}

bool is_worker_available(vaxo_tasks::TaskApp& app) {
  return is_worker_available([&app] { return app.ping(WORKER_PING_TIMEOUT_SECONDS); });
}

bool is_worker_available() {
  return is_worker_available([]() -> std::vector<std::string> {
    auto app = vaxo_tasks::current_app();
    if (!app) return {};
    return app->ping(WORKER_PING_TIMEOUT_SECONDS);
  });
}

}  // namespace vaxo_server_plugins::background_task
