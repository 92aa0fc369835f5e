#pragma once
// The multi-repository commit search: the commits of the pull requests of many repositories,
// optionally of one author and of pull requests created in a date range, merged into one
// result with a count of commits per author.
//
// Each repository's commits are collected by the job get_all_pr_commits_task into a host-cache
// entry shared by all callers (one hour, renewed on every read). So that a caller never reads a
// repository its credential cannot, every repository is first looked up on GitHub with the
// caller's credential; only the repositories found are searched. Then, per call:
//   - every entry holds commits: the result at once, without any job;
//   - every entry is under way: the processing answer;
//   - a worker answers: one job per repository and the merge job handle_chord_result on the
//     queue; a waiting caller gets the merge's result (504 after VAXO_TASK_WAIT_SECONDS), others
//     the processing answer;
//   - no worker: the missing repositories are collected one after another in the request, all
//     of them within the job's soft time limit (past it the search fails with that limit's
//     error, 504, and collects no further repository).
// On both roads a repository whose collection fails for good becomes an error text beside the
// others' commits. The caller's credential is kept for the jobs under "auth:" + a fresh context
// id for as long as they run (AUTH_CACHE_TTL per renewal) and removed when the search ends.
// Callback URLs turn waiting off; they are kept under the search's key and receive
// {"data": [result, errors]} once, from whichever step produces the result.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/entities/commit.h"

namespace vaxo_core {
class CacheService;
}
namespace vaxo_tasks {
class TaskApp;
}

namespace vaxo_server_plugins::github::helper {

using vaxo_core::Json;

// (result or processing map, error texts).
using CommitSearchAnswer = std::pair<Json, std::vector<std::string>>;

struct SearchRepositoryCommitsOptions {
  // Full names "owner/name" or bare names of the default organisation; none: every repository
  // of the default organisation.
  std::optional<std::vector<std::string>> repositories;
  // ISO 8601 dates: pull requests created on or after / on or before that day.
  std::optional<std::string> since;
  std::optional<std::string> until;
  // Only commits of this author, in pull requests opened by this login.
  std::optional<std::string> author;
  // Commit fields to collect (CommitFields texts); none: all of them.
  std::optional<std::vector<std::string>> fields;
  // Answer only the first 5 commits (the total and the author counts still cover all).
  bool summarize = false;
  // Accepted; the commit list is not paged.
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;
  // Required: where the commits, the job credential and the callback URLs live.
  vaxo_core::CacheService* cache_service = nullptr;
  // URLs that receive the result; a non-empty list turns `waiting` off.
  std::optional<std::vector<std::string>> callback_urls;
  // With a worker: wait for the merge job's result instead of answering the processing map.
  std::optional<bool> waiting;
};

// Runs the search with the task application of this process (github_task_app()). Answers
// (result map {"repositories", "total_commits", "commits", ["author_commit_counts"]}, errors)
// or (processing map {"repositories", "total_commits": 0, "commits": [], "is_processing": true},
// errors). Throws vaxo_core::ValueError "cache_service is required" and "No repositories
// specified or could be resolved"; std::invalid_argument for a `since` or `until` that is no ISO
// 8601 date; vaxo_tasks::TaskTimeoutError (504) and TaskFailedError (a failed job's message, a
// job past its soft time limit 504) on the waiting road; vaxo_core::SoftTimeLimitExceeded (504)
// in the request past the jobs' shared limit; vaxo_core::ServiceUnavailableError without a task
// application or encryption key; and the host cache's errors.
CommitSearchAnswer search_repository_commits(const auth::AuthenticationScheme& auth_scheme,
                                             const SearchRepositoryCommitsOptions& options);
// The same with the given task application.
CommitSearchAnswer search_repository_commits(vaxo_tasks::TaskApp& app, const auth::AuthenticationScheme& auth_scheme,
                                             const SearchRepositoryCommitsOptions& options);

}  // namespace vaxo_server_plugins::github::helper
