#pragma once
// Background tasks for Google Drive operations: the whole-Drive and the folder file-type
// summaries, each registered under its dotted name.
namespace vaxo_tasks {
class TaskRegistry;
}

namespace vaxo_server_plugins::google_drive::tasks {

// Registers (or replaces) both summary jobs in `registry`.
void register_tasks(vaxo_tasks::TaskRegistry& registry);

}  // namespace vaxo_server_plugins::google_drive::tasks
