#include "vaxo_server_plugins/github/tasks/get_list_project_items_task.h"

#include "vaxo_server_plugins/github/tasks/tasks.h"

namespace vaxo_server_plugins::github::tasks {

void register_get_list_project_items_tasks(vaxo_tasks::TaskRegistry&) {}

}  // namespace vaxo_server_plugins::github::tasks
