#pragma once
// The jobs of the multi-repository commit search: the commit field names a search may ask for,
// the names under which the per-repository collection job and the final merge job are
// registered, the argument lists they are started with, and their bodies.
//
//   group.push_back(get_all_pr_commits_task_signature(context_id, "octo/app", filters));
//   auto merge = handle_chord_result_signature(resolved_repos, filters, summarize, 5);
//
// Both jobs are bound tasks allowing 3 retries after DEFAULT_RETRY_DELAY seconds. The collection
// job stores one repository's commits in the host cache and returns null; only a walk that
// reached its end is stored, and a run that fails deletes the entry and asks for a retry; the
// last run it may make hands its error over instead ({"error": text}), so that the chord goes on
// and the merge reports it beside the other repositories, as the search in the request does.
// The merge job receives the group's results in front of its own arguments, delivers the search
// result to the callback URLs and returns the JSON pair [result map, errors].
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/datetime.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/entities/commit.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::github::client {
class GithubRestClient;
class GithubRepository;
}  // namespace vaxo_server_plugins::github::client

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
    CommitFields::SHA,          CommitFields::MESSAGE,     CommitFields::AUTHOR_NAME,
    CommitFields::AUTHOR_EMAIL, CommitFields::AUTHOR_DATE, CommitFields::HTML_URL,
    CommitFields::REPOSITORY,   CommitFields::PR_NUMBER,   CommitFields::PR_STATE};

// Registered names of the two jobs.
inline constexpr const char* kGetAllPrCommitsTaskName =
    "vaxo_server_plugins.github.tasks.get_all_pr_commits_task.get_all_pr_commits_task";
inline constexpr const char* kHandleChordResultTaskName =
    "vaxo_server_plugins.github.tasks.get_all_pr_commits_task.handle_chord_result";
// Retries each job may ask for.
inline constexpr int kCommitTaskMaxRetries = 3;

// The collection job's arguments: [context id, "owner/name", filters], or an object with the
// members "context_id", "repository" and "filters". The filters travel as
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

// The merge job's own arguments: [repositories, filters, summarize, timeout], or an object with
// "resolved_repos", "filters", "summarize" and "__timeout__"; the chord puts the list of the
// collection jobs' results in front of them ("results" in an object). `timeout` is the seconds
// of each callback POST.
struct ChordResultArgs {
  std::vector<std::string> resolved_repos;
  entities::SearchFilters filters;
  bool summarize = false;
  int timeout = 5;
  // The collection jobs' results in group order, when the merge's whole arguments were read:
  // null for a run that stored its commits, `collection_failure` for one that failed.
  std::vector<Json> collections;

  Json to_json() const;
  // `args` without the group's results. Throws std::invalid_argument for another shape.
  static ChordResultArgs from_json(const Json& args);
  // The merge job's whole arguments, the group's results first.
  static ChordResultArgs from_merge_json(const Json& args);
};

vaxo_tasks::Signature get_all_pr_commits_task_signature(const std::string& context_id, const std::string& repository,
                                                        const entities::SearchFilters& filters);
vaxo_tasks::Signature handle_chord_result_signature(const std::vector<std::string>& resolved_repos,
                                                    const entities::SearchFilters& filters, bool summarize,
                                                    int timeout);

// The collection job: the commits of the pull requests of one repository that match the filters,
// stored under CommitSearchContext::cache_key for GITHUB_PR_COMMITS_CACHE_TTL seconds. An entry
// already there ends the run at once, without the credential or GitHub. A failure to read the
// credential, the repository or the pull-request search, or to store the list, deletes the entry
// and asks for a retry; on the last run the task's retries allow, and past GITHUB_MAX_WALK_BYTES
// of GitHub answers read by the whole run (one budget for every walk,
// helper::ScopedWalkByteBudget, which no retry would change), it deletes the entry and returns
// the failure (`collection_failure`). Returns null otherwise. Past the job's soft time limit it
// deletes the entry and throws vaxo_core::SoftTimeLimitExceeded (no retry). Throws
// std::invalid_argument for malformed arguments and vaxo_core::ServiceUnavailableError when the
// application has no cache (no retry for either).
Json get_all_pr_commits_task(vaxo_tasks::TaskContext& ctx, const Json& args);

// The value of a collection run that failed for good: {"error": text}.
Json collection_failure(const std::string& error);
// The error text of such a value; none for any other (a run that stored its commits gives null).
std::optional<std::string> collection_error(const Json& result);

// The merge job: every repository's entry is read first; a repository without one becomes the
// error "Error processing repository <name>: " followed by its collection's failure (the
// group's result in its place), else by why no entry is there, and the others are merged. Then the callback
// URLs stored under the search's key are taken (read and removed in one step) and receive
// {"data": [result, errors]}. Returns [result map, errors]. Throws std::runtime_error
// "Processing in progress" when every repository is still marked under way (the URLs stay),
// and what the host cache throws.
Json handle_chord_result(vaxo_tasks::TaskContext& ctx, const Json& args);

// The steps of the collection job, each usable on its own.
namespace get_all_pr_commits_task_steps {

// GitHub's issue-search query for the repository's pull requests: "repo:<repository> is:pr",
// then "author:<author>" when set and not empty, then "created:<since>..<until>",
// "created:>=<since>" or "created:<=<until>" (calendar dates, GITHUB_DATE_FORMAT, each in its
// own offset). Throws nothing.
std::string _build_pr_search_query(const std::string& repository, const std::optional<std::string>& author,
                                   const std::optional<vaxo_core::DateTime>& since_date,
                                   const std::optional<vaxo_core::DateTime>& until_date);

// One result of the pull-request search: reads the pull request (GET .../pulls/{number}) and
// records its commits. Returns the new commit count; a pull request that cannot be read is
// logged ("Error processing PR: ...") and leaves the count as given. Lets only
// vaxo_core::SoftTimeLimitExceeded and helper::WalkTooLargeError (the run's budget) through.
long long _process_single_pr(const client::GithubRestClient& client, const client::GithubRepository& repo,
                             const Json& pr_issue, const std::string& pr_state, entities::CommitSearchContext& context,
                             long long commit_count);

// Lists the pull request's commits (GET .../pulls/{number}/commits, every page) and appends a
// record for each commit of the filter's author whose SHA the repository has not recorded yet.
// Returns `commit_count` plus the records appended. A listing that fails part-way is logged
// ("Error getting commits from PR #<n>: ...") and keeps what its earlier pages gave. Lets only
// vaxo_core::SoftTimeLimitExceeded and helper::WalkTooLargeError through.
long long _extract_pr_commits(const client::GithubRestClient& client, const client::GithubRepository& repo,
                              long long pr_number, const std::string& pr_state, entities::CommitSearchContext& context,
                              long long commit_count);

// Whether the commit (GitHub's JSON) is by `author`: its linked account's login, else its git
// author's name, equals `author` exactly. E-mail addresses are never compared. Throws nothing.
bool _is_author_match(const Json& commit, const std::string& author);

// The record of one commit for `fields` (CommitFields texts; absent or empty: FIELDS), in the
// order asked, leaving out fields without a value and names without a reader. A field whose
// path crosses a member that is no object is left out with the warning "Could not extract field
// <name>: ..." on the general log. Throws nothing.
Json _extract_commit_data(const Json& commit_raw, const std::string& repository,
                          const std::optional<std::vector<std::string>>& fields = std::nullopt);

}  // namespace get_all_pr_commits_task_steps

}  // namespace vaxo_server_plugins::github::tasks
