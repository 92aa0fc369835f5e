#pragma once
// The GitHub plug-in's background jobs: the commit, issue and pull-request searches and the
// project-item listing. Each module registers its own jobs under their dotted names.
namespace vaxo_tasks {
class TaskRegistry;
}

namespace vaxo_server_plugins::github::tasks {

void register_get_all_pr_commits_tasks(vaxo_tasks::TaskRegistry& registry);
void register_get_list_project_items_tasks(vaxo_tasks::TaskRegistry& registry);
void register_search_issues_tasks(vaxo_tasks::TaskRegistry& registry);
void register_search_pull_requests_tasks(vaxo_tasks::TaskRegistry& registry);

// All of the above.
void register_tasks(vaxo_tasks::TaskRegistry& registry);

}  // namespace vaxo_server_plugins::github::tasks
