#pragma once
// Whether a task-queue worker is running, so that long operations queue their jobs or run
// the same work in the request.
#include <functional>
#include <string>
#include <vector>

namespace vaxo_tasks {
class TaskApp;
}

namespace vaxo_server_plugins::background_task {

inline constexpr double WORKER_PING_TIMEOUT_SECONDS = 3.0;

// Pings the workers of the current task application (vaxo_tasks::current_app()) with a 3 s
// time-out; true when at least one answered. Without a task application, without Redis, and
// on any error: false (the error is logged). Blocks the caller for up to the time-out.
bool is_worker_available();
bool is_worker_available(vaxo_tasks::TaskApp& app);
// The same decision on the replies of a ping that the caller runs (for tests and callers that
// hold their own ping).
bool is_worker_available(const std::function<std::vector<std::string>()>& ping);

}  // namespace vaxo_server_plugins::background_task
