#include "vaxo_server_plugins/background_task/tasks.h"

#include "vaxo_server_plugins/github/tasks/tasks.h"

namespace vaxo_server_plugins::background_task {

void register_plugin_tasks(vaxo_tasks::TaskRegistry& registry) { github::tasks::register_tasks(registry); }

}  // namespace vaxo_server_plugins::background_task
