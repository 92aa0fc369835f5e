#pragma once
// A GitHub login's activity over one period counted repository by repository through the REST
// API: commits (from the commit listing's total), created and merged pull requests (one search
// per repository, newest update first, walked until a result lies before the period) and
// created issues. `ActivityContext` is the running tally of one count; the small steps are
// free functions so each can be exercised on its own.
//
//   client::GithubRestClient client(token);
//   Json counts = get_user_activity_counts(client, "octocat", since, until, repositories);
//   // {"Commit": 3, "PullRequest": 1, "PullRequestMerged": 1, "Issue": 0}
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/datetime.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/contribution_constants.h"

namespace vaxo_server_plugins::github::helper {

// Context for tracking GitHub user activity across repositories: the login, the period and the
// four counters ("Commit", "PullRequest", "PullRequestMerged", "Issue", in this order) with the
// full names of the repositories in which something was counted. Belongs to one count; no
// locking.
struct ActivityContext {
  ActivityContext(std::string login, std::optional<vaxo_core::DateTime> since,
                  std::optional<vaxo_core::DateTime> until);

  std::string username;
  std::optional<vaxo_core::DateTime> since_date;
  std::optional<vaxo_core::DateTime> until_date;
  vaxo_core::Json activity_counts;  // ordered object of the four counters
  std::set<std::string> active_repos;

  // Adds `count` to the counter `activity_type` and marks `repo_name` active; a count of 0 or
  // less changes nothing. Throws std::out_of_range for a positive count of an unknown type,
  // before anything changes.
  void update_counts(const std::string& activity_type, long long count, const std::string& repo_name);
  // A copy of the four counters.
  vaxo_core::Json get_counts() const;
};

// The commits of `context.username` in the period in `repo_name` (the listing's total, one
// request), recorded as "Commit". GitHub's error answers give 0 with a log line; other failures
// (transport, listing) reach the caller.
long long _get_commit_count(const client::GithubRestClient& github_client, const std::string& repo_name,
                            ActivityContext& context);

// The issues `context.username` created in the period in `repo_name`, counted over every page of
// the issue search and recorded as "Issue". Any failure of the search gives 0 with a warning.
long long _get_issue_count(const client::GithubRestClient& github_client, const std::string& repo_name,
                           ActivityContext& context);

// "repo:{repo_name} author:{username} is:pr sort:updated-desc", logged before it is returned.
std::string _build_pr_query(const std::string& repo_name, const std::string& username);

// Every item of the issue search for `query`, every page, in GitHub's order. Failures of the
// search reach the caller.
std::vector<vaxo_core::Json> _get_pull_requests(const client::GithubRestClient& github_client,
                                                const std::string& query);

// (created, merged), each 0 or 1: whether the search item was created, and merged, within the
// period. Throws std::invalid_argument when a zoned and a zone-less value meet.
std::pair<int, int> _process_single_pr(const vaxo_core::Json& pr, const std::optional<vaxo_core::DateTime>& since_date,
                                       const std::optional<vaxo_core::DateTime>& until_date);

// Logs "Found {created} PRs created and {merged} PRs merged in {repo_name} for {username}".
void _log_pr_results(const std::string& repo_name, const std::string& username, long long created_count,
                     long long merged_count);

// The pull requests of `context.username` created and merged in the period in `repo_name`, from
// one search walked newest update first; recorded as "PullRequest" and "PullRequestMerged" and
// returned as (created, merged). A failing search or walk is logged and the counts reached so
// far are recorded.
std::pair<long long, long long> _get_pr_metrics(const client::GithubRestClient& github_client,
                                                const std::string& repo_name, ActivityContext& context);

// The four counters of `username`'s activity from `since` to `until` over `repositories` (none:
// every repository of the default organisation): an ordered object "Commit", "PullRequest",
// "PullRequestMerged", "Issue". A failing repository is logged and skipped from the failing step
// on; a failure listing the default organisation's repositories reaches the caller.
vaxo_core::Json get_user_activity_counts(const client::GithubRestClient& github_client, const std::string& username,
                                         const vaxo_core::DateTime& since, const vaxo_core::DateTime& until,
                                         const std::optional<std::vector<client::GithubRepository>>& repositories =
                                             std::nullopt);

// The full names of those of `repos` with commits of `github_username` in the period or, lacking
// those, pull requests the login created in it. A repository whose check fails is logged and
// left out; never throws for one repository's failure.
std::vector<std::string> _get_active_repositories(const client::GithubRestClient& github_client,
                                                  const std::vector<client::GithubRepository>& repos,
                                                  const std::string& github_username, const vaxo_core::DateTime& since,
                                                  const vaxo_core::DateTime& until);

}  // namespace vaxo_server_plugins::github::helper
