#pragma once
// The jobs of the multi-repository commit search as the task queue knows them: the commit
// field names a search may ask for, the names under which the per-repository collection job
// and the final merge job are registered, and the argument lists they are started with.
//
//   group.push_back(get_all_pr_commits_task_signature(context_id, "octo/app", filters));
//   auto merge = handle_chord_result_signature(resolved_repos, filters, summarize, 5);
//
// Both jobs are bound tasks allowing 3 retries. The collection job stores one repository's
// commits in the host cache and returns null; the merge job receives the group's results in
// front of its own arguments, delivers the search result to the callback URLs and returns the
// JSON pair [result map, errors].
#include <array>
#include <string>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/entities/commit.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::github::tasks {

using vaxo_core::Json;

// Commit fields.
enum class CommitFields {
  SHA,
  MESSAGE,
  AUTHOR_NAME,
  AUTHOR_EMAIL,
  AUTHOR_DATE,
  HTML_URL,
  REPOSITORY,
  PR_NUMBER,
  PR_STATE
};
VAXO_ENUM(CommitFields, "Commit fields.", {CommitFields::SHA, "sha"}, {CommitFields::MESSAGE, "message"},
          {CommitFields::AUTHOR_NAME, "author_name"}, {CommitFields::AUTHOR_EMAIL, "author_email"},
          {CommitFields::AUTHOR_DATE, "author_date"}, {CommitFields::HTML_URL, "html_url"},
          {CommitFields::REPOSITORY, "repository"}, {CommitFields::PR_NUMBER, "pr_number"},
          {CommitFields::PR_STATE, "pr_state"});

// Every commit field, in the order above: what a search that names no fields collects.
inline constexpr std::array<CommitFields, 9> FIELDS = {
    CommitFields::SHA,        CommitFields::MESSAGE,  CommitFields::AUTHOR_NAME,
    CommitFields::AUTHOR_EMAIL, CommitFields::AUTHOR_DATE, CommitFields::HTML_URL,
    CommitFields::REPOSITORY, CommitFields::PR_NUMBER, CommitFields::PR_STATE};

// Registered names of the two jobs.
inline constexpr const char* kGetAllPrCommitsTaskName =
    "vaxo_server_plugins.github.tasks.get_all_pr_commits_task.get_all_pr_commits_task";
inline constexpr const char* kHandleChordResultTaskName =
    "vaxo_server_plugins.github.tasks.get_all_pr_commits_task.handle_chord_result";
// Retries each job may ask for.
inline constexpr int kCommitTaskMaxRetries = 3;

// The collection job's arguments: [context id, "owner/name", filters]. The filters travel as
// SearchFilters::to_json (dates as ISO 8601 text with their offset), so that the job rebuilds
// equal filters and therefore the same repository and search keys as the request.
struct PrCommitsTaskArgs {
  std::string context_id;  // names the stored credential "auth:" + context id
  std::string repository;
  entities::SearchFilters filters;

  Json to_json() const;
  // Throws std::invalid_argument for another shape, and what SearchFilters::from_json throws.
  static PrCommitsTaskArgs from_json(const Json& args);
};

// The merge job's own arguments: [repositories, filters, summarize, timeout]; the chord puts
// the list of the collection jobs' results in front of them. `timeout` is the seconds of each
// callback POST.
struct ChordResultArgs {
  std::vector<std::string> resolved_repos;
  entities::SearchFilters filters;
  bool summarize = false;
  int timeout = 5;

  Json to_json() const;
  // `args` without the group's results. Throws std::invalid_argument for another shape.
  static ChordResultArgs from_json(const Json& args);
};

vaxo_tasks::Signature get_all_pr_commits_task_signature(const std::string& context_id, const std::string& repository,
                                                        const entities::SearchFilters& filters);
vaxo_tasks::Signature handle_chord_result_signature(const std::vector<std::string>& resolved_repos,
                                                    const entities::SearchFilters& filters, bool summarize,
                                                    int timeout);

}  // namespace vaxo_server_plugins::github::tasks
