#pragma once
// The project-item listing's background side: the job that reads every item of an organisation
// project (GraphQL "GetProjectItems", 100 a page) into the host cache, and the processing step
// that filters, pages or summarises the items.
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::github::tasks {

// Registered name of the job.
inline constexpr const char* kGetItemsFromProjectTaskName =
    "vaxo_server_plugins.github.tasks.get_list_project_items_task.get_items_from_project_task";

}  // namespace vaxo_server_plugins::github::tasks
