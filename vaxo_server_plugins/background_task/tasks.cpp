#include "vaxo_server_plugins/background_task/tasks.h"

#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"
#include "vaxo_server_plugins/google_drive/tasks/tasks.h"
#include "vaxo_server_plugins/google_mail/tasks/label_stats_task.h"

namespace vaxo_server_plugins::background_task {

void register_plugin_tasks(vaxo_tasks::TaskRegistry& registry) {
  github::tasks::register_tasks(registry);
  google_drive::tasks::register_tasks(registry);
  google_mail::tasks::register_label_stats_task(registry);
}

void apply_plugin_task_settings(const vaxo_core::ConfigService& config) {
  github::set_github_settings(github::GithubSettings::from_config(config));
}

}  // namespace vaxo_server_plugins::background_task
