/*
 * Registers the plug-in's background jobs by handing one registry to the register function of each
 * job module.
 */
#include "vaxo_server_plugins/github/tasks/tasks.h"

namespace vaxo_server_plugins::github::tasks {

void register_tasks(vaxo_tasks::TaskRegistry& registry) {
  register_get_all_pr_commits_tasks(registry);
  register_get_list_project_items_tasks(registry);
  register_search_issues_tasks(registry);
  register_search_pull_requests_tasks(registry);
}

}  // namespace vaxo_server_plugins::github::tasks
