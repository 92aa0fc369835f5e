#pragma once
// The issue search over many repositories, request side: resolves the repositories and the
// fields, answers from the host cache when every repository's issues are there (the merge job
// runs in the request), and otherwise leaves the caller's token encrypted in the cache for the
// jobs and runs one fetch job per repository and the merge, queued for a worker or in the
// request (tasks/search_issues_task.h has the jobs' names and arguments).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/helper/model/common.h"
#include "vaxo_server_plugins/github/tasks/search_issues_task.h"

namespace vaxo_core {
class CacheService;
}

namespace vaxo_server_plugins::github::helper {

using tasks::IssueFields;
using tasks::IssueOrderBy;
using tasks::IssueState;
using vaxo_core::Json;

// The filters and options of a search; absent entries are not sent to GitHub.
struct SearchIssuesOptions {
  std::optional<std::vector<std::string>> repositories;  // "owner/name" or bare names; none: the
                                                         // default organisation's repositories
  std::optional<std::string> since;                      // ISO 8601 date or date-time
  std::optional<std::string> until;
  std::optional<IssueState> state;
  std::optional<std::string> creator;
  std::optional<std::vector<IssueFields>> fields;  // none or empty: CORE_FIELDS
  bool summarize = false;                          // the merge keeps the first 5 issues
  std::optional<IssueOrderBy> sort;                // none: UPDATED
  std::optional<model::Direction> direction;       // none: DESC
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> assignee;
  std::optional<std::int64_t> milestone;
  std::optional<std::vector<std::string>> callback_urls;  // any URL turns `waiting` off
  std::optional<bool> waiting;                            // wait for queued jobs
};

// Searches the issues of the repositories for the caller. Returns the merge's ("data", "meta"),
// or none when the jobs were queued and the caller does not wait (callback URLs, when given,
// receive the answer from the merge job). A waiting caller waits at most
// VAXO_TASK_WAIT_SECONDS. Throws std::invalid_argument "No repositories specified or could be
// resolved", or for a `since` / `until` that is no ISO 8601 date-time, before anything is
// stored or started; vaxo_tasks::TaskFailedError with the job's message when a job fails;
// vaxo_tasks::TaskTimeoutError (504) when the wait runs out; ServiceUnavailableError when the
// process has no task application.
std::optional<std::pair<Json, Json>> search_issues(const auth::AuthenticationScheme& auth_scheme,
                                                   vaxo_core::CacheService& cache_service,
                                                   const SearchIssuesOptions& options = {});

// The same search, its answer as the merge gave it: {"data", "meta"} as a value, or, from a
// worker, as the worker's JSON text (see MergeAnswer in jobs.h).
std::optional<MergeAnswer> search_issues_answer(const auth::AuthenticationScheme& auth_scheme,
                                                vaxo_core::CacheService& cache_service,
                                                const SearchIssuesOptions& options = {});

// The fields to answer: CORE_FIELDS for none or an empty list, else the caller's list (order and
// duplicates kept) with URL added at the end when missing.
std::vector<IssueFields> _resolve_search_issues_fields(const std::optional<std::vector<IssueFields>>& fields);

// Full names of the repositories to search: for none, every repository of the default
// organisation (listed with the caller's client); else the names made full without asking
// GitHub. Throws std::invalid_argument "No repositories specified or could be resolved" when
// that gives none.
std::vector<std::string> _resolve_search_issues_repositories(
    const client::GithubRestClient& github, const std::optional<std::vector<std::string>>& repositories = std::nullopt);

// The fetch results ([repository, issues, Project details, null]) of every repository read from
// the cache, in order; Project details only when required ({} otherwise). None as soon as an
// entry is missing, and on any error. Never throws.
std::optional<Json> _get_repository_issues_and_project_details(vaxo_core::CacheService& cache_service,
                                                               const std::vector<std::string>& repositories,
                                                               const std::string& encrypted_token,
                                                               const Json& parameters, bool require_project_details);

}  // namespace vaxo_server_plugins::github::helper
