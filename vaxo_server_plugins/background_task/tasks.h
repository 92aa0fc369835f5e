#pragma once
// The background jobs of every plug-in, registered in one place so that `vaxo serve` (which runs
// them in the request when no worker answers) and `vaxo worker` know the same jobs by the same
// names.
namespace vaxo_tasks {
class TaskRegistry;
}

namespace vaxo_server_plugins::background_task {

// Registers (or replaces) every plug-in job in `registry`. Safe to call more than once.
void register_plugin_tasks(vaxo_tasks::TaskRegistry& registry);

}  // namespace vaxo_server_plugins::background_task
