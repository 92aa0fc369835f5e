#include "vaxo_server_plugins/google_drive/tasks/tasks.h"

#include "vaxo_server_plugins/google_drive/tasks/summarize_all_files_by_type_task.h"
#include "vaxo_server_plugins/google_drive/tasks/summarize_folder_files_by_type_task.h"

namespace vaxo_server_plugins::google_drive::tasks {

void register_tasks(vaxo_tasks::TaskRegistry& registry) {
  register_summarize_all_files_tasks(registry);
  register_summarize_folder_files_tasks(registry);
}

}  // namespace vaxo_server_plugins::google_drive::tasks
