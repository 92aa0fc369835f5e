#pragma once
// The background jobs of every plug-in, registered in one place so that `vaxo serve` (which runs
// them in the request when no worker answers) and `vaxo worker` know the same jobs by the same
// names.
namespace vaxo_core {
class ConfigService;
}
namespace vaxo_tasks {
class TaskRegistry;
}

namespace vaxo_server_plugins::background_task {

// Registers (or replaces) every plug-in job in `registry`. Safe to call more than once.
void register_plugin_tasks(vaxo_tasks::TaskRegistry& registry);

// Puts the plug-ins' settings that their jobs read (GitHub hosts, default owner, page bound) into
// effect in a process that builds no plug-in, such as `vaxo worker`. Throws the settings' errors.
void apply_plugin_task_settings(const vaxo_core::ConfigService& config);

}  // namespace vaxo_server_plugins::background_task
