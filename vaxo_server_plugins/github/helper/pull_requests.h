#pragma once
// Pull-request operations over GitHub's REST API: one page of a repository's pull requests,
// one pull request, and the search over many repositories whose work runs as background jobs
// (one fetch job per repository, then one merge job; tasks/search_pull_requests_task.h).
//
//   auto [items, meta] = get_pull_requests("octo", "api", auth, {.state = "open", .per_page = 50});
//   auto found = search_pull_requests(auth, cache, {.repositories = {{"api", "octo/web"}},
//                                                   .author = "hubot", .waiting = true});
//   if (!found) ...;   // queued without waiting: the result goes to the callback URLs
//
// The search, in order: the token digest and the search parameters; "merged" without "since"
// refused; repositories and fields resolved; when every repository's entries are cached, the
// merge job runs in the request (nothing stored, no worker asked); otherwise the caller's token
// is stored encrypted for the jobs and the chord is queued for a worker (waiting at most
// VAXO_TASK_WAIT_SECONDS when the caller waits) or run in the request when no worker answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/entities/response.h"
#include "vaxo_server_plugins/github/helper/model/common.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_task.h"

namespace vaxo_core {
class CacheService;
}

namespace vaxo_server_plugins::github::helper {

using vaxo_core::Json;
using tasks::PrOrderBy;
using tasks::PrState;
using tasks::PullRequestFields;

// Listing options; each none is left out of GitHub's query, "" is sent as it is. None of the
// texts is checked here (GitHub judges them).
struct GetPullRequestsOptions {
  std::optional<std::string> state;      // "open", "closed", "all"
  std::optional<std::string> head;       // branch
  std::optional<std::string> base;       // branch
  std::optional<std::string> sort;       // "created", "updated", "popularity", "long-running"
  std::optional<std::string> direction;  // "asc", "desc"
  std::optional<std::int64_t> per_page;  // none or 0 give 30, else held within 1..100
  std::optional<std::int64_t> page;      // none, 0 or below 1 give 1
};

// GET repos/{owner}/{repo}/pulls (Accept "application/vnd.github.full+json"), query keys in the
// order state, head, base, sort, direction, per_page, page. Answers (GitHub's list unchanged,
// the page meta of create_github_pagination_meta); when the Link header names a last page other
// than this one, that page is read once more to count the total. Throws std::invalid_argument
// for an empty, "." or ".." owner or repo (before any request), and what send_request_to_github
// throws, also for the read of the last page.
std::pair<Json, Json> get_pull_requests(std::string_view owner, std::string_view repo,
                                        const auth::AuthenticationScheme& auth_scheme,
                                        const GetPullRequestsOptions& options = {});

// GET repos/{owner}/{repo}/pulls/{pull_number}: GitHub's answer unchanged (its "id" is the
// pull request's numeric id). Throws what send_request_to_github throws.
entities::GithubAPIResponse get_pull_request(std::string_view owner, std::string_view repo, std::int64_t pull_number,
                                             const auth::AuthenticationScheme& auth_scheme);

struct SearchPullRequestsOptions {
  // "owner/name", or a bare name of the default organisation; none: every repository of it.
  std::optional<std::vector<std::string>> repositories;
  std::optional<bool> merged;  // the merge job filters by merge date; needs `since`
  std::optional<bool> draft;
  std::optional<std::string> author;  // GitHub login
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> since;  // "YYYY-MM-DD"
  std::optional<std::string> until;  // "YYYY-MM-DD"
  std::optional<PrState> state;
  std::optional<PrOrderBy> sort;  // "updated" whenever `merged` is true
  std::optional<model::Direction> direction;  // none: "desc"
  std::optional<std::vector<PullRequestFields>> fields;  // none or []: number, title, url
  bool summarize = false;                                // the answer keeps the first 5 only
  std::optional<std::vector<std::string>> callback_urls;  // given: the request never waits
  std::optional<bool> waiting;                            // wait for queued jobs
};

// The search parameters handed to every job, keys in the order merged, draft, author, labels,
// since, until, state, sort, direction, each none left out; "sort" is "updated" when `merged` is
// true and "direction" defaults to "desc".
Json search_pull_requests_parameters(const SearchPullRequestsOptions& options);

// Answers (data, meta) of the merge job's result, or none when the jobs were queued and the
// caller does not wait. Throws vaxo_core::ValueError "Merged filter requires a 'since' date"
// when `merged` is given (true or false) without `since`, and "No repositories specified or
// could be resolved" for an empty resolution, both before anything is stored or started;
// vaxo_tasks::TaskFailedError with the failing job's message; vaxo_tasks::TaskTimeoutError
// (504) when a waited-for result is not ready within VAXO_TASK_WAIT_SECONDS;
// vaxo_core::ServiceUnavailableError when the process has no task application.
std::optional<std::pair<Json, Json>> search_pull_requests(const auth::AuthenticationScheme& auth_scheme,
                                                          vaxo_core::CacheService& cache_service,
                                                          const SearchPullRequestsOptions& options = {});

// The same search, its answer as the merge gave it: {"data", "meta"} as a value, or, from a
// worker, as the worker's JSON text (see MergeAnswer in jobs.h).
std::optional<MergeAnswer> search_pull_requests_answer(const auth::AuthenticationScheme& auth_scheme,
                                                       vaxo_core::CacheService& cache_service,
                                                       const SearchPullRequestsOptions& options = {});

// The fields to return: [NUMBER, TITLE, URL] for none or [], else the caller's list with URL
// added at the end when missing (order and repeats kept).
std::vector<PullRequestFields> _resolve_search_pull_request_fields(
    const std::optional<std::vector<PullRequestFields>>& fields);

// The "owner/name" texts to search: for none every repository of the default organisation (the
// organisation listed with `github`), else resolve_repositories without a request. Throws
// vaxo_core::ValueError "No repositories specified or could be resolved" for an empty result.
std::vector<std::string> _resolve_search_pull_requests_repositories(
    const client::GithubRestClient& github, const std::optional<std::vector<std::string>>& repositories);

// The fetch results [repository, pull requests, project details, null] of every repository
// read from the cache, in the order of `repositories`, when every needed entry is there
// (project details only when required; {} otherwise); none at the first missing entry or on
// any failure. Never throws.
std::optional<Json> _get_repository_pull_requests_and_project_details(vaxo_core::CacheService& cache_service,
                                                                      const std::string& encrypted_token,
                                                                      const std::vector<std::string>& repositories,
                                                                      const Json& parameters,
                                                                      bool require_project_details);

}  // namespace vaxo_server_plugins::github::helper
