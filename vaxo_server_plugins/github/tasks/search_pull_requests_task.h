#pragma once
// The vocabulary of the multi-repository pull-request search and what its two background jobs
// are called and take: the state, order and field enumerations, the task names with their
// argument shapes, and the host-cache keys under which one caller's fetched pull requests and
// Projects details of a repository are kept.
//
//   Json parameters = {{"state", "open"}, {"direction", "desc"}};
//   auto key = create_search_pull_request_key(sha512_hex(token), "octo/api", parameters);
//   auto fetch = fetch_repo_pull_requests_data_signature({auth_key, digest, "octo/api", parameters});
//   auto merge = process_repo_pull_requests_signature(fields, parameters, false, std::nullopt);
//   app.chord({fetch}, merge);   // the merge receives [results, fields, parameters, summarize, urls]
//
// The merge's last argument, `repositories` (may be left out), names the repository of each
// result as the search named it when a result is shared by names that differ in letter case:
// each result and its records are answered under its own place's name.
//
// Fetch job result: [repository, pull requests (list), project details by number text (object),
// error text or null]. Merge job result: {"data": [...], "meta": {"repositories", "total",
// "author_summary", "assignee_summary", "errors"}}, also POSTed to the callback URLs.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_model/model.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_core {
class CacheService;
}
namespace vaxo_server_plugins::auth {
class AuthenticationScheme;
}
namespace vaxo_server_plugins::github::client {
class GithubRestClient;
}

namespace vaxo_server_plugins::github::tasks {

using vaxo_core::Json;

// State filter of a search, as GitHub's pull-request listing takes it.
enum class PrState { OPEN, CLOSED, ALL };
VAXO_ENUM(PrState, "Pull request state model.", {PrState::OPEN, "open"}, {PrState::CLOSED, "closed"},
          {PrState::ALL, "all"});

// Order key of a search ("long-running" with a hyphen, as GitHub spells it).
enum class PrOrderBy { CREATED, UPDATED, POPULARITY, LONG_RUNNING };
VAXO_ENUM(PrOrderBy, "Pull request order by model.", {PrOrderBy::CREATED, "created"},
          {PrOrderBy::UPDATED, "updated"}, {PrOrderBy::POPULARITY, "popularity"},
          {PrOrderBy::LONG_RUNNING, "long-running"});

// The fields a search can return for each pull request; the text is the field's key in the
// cached and in the output records.
enum class PullRequestFields {
  REPOSITORY,
  NUMBER,
  TITLE,
  AUTHOR,
  BODY,
  STATE,
  DRAFT,
  URL,
  LABELS,
  MILESTONE,
  ASSIGNEE,
  ASSIGNEES,
  CREATED_AT,
  MERGED_AT,
  UPDATED_AT,
  PROJECT_DETAILS
};
VAXO_ENUM(PullRequestFields, "Pull request fields model.", {PullRequestFields::REPOSITORY, "repository"},
          {PullRequestFields::NUMBER, "number"}, {PullRequestFields::TITLE, "title"},
          {PullRequestFields::AUTHOR, "author"}, {PullRequestFields::BODY, "body"},
          {PullRequestFields::STATE, "state"}, {PullRequestFields::DRAFT, "draft"},
          {PullRequestFields::URL, "url"}, {PullRequestFields::LABELS, "labels"},
          {PullRequestFields::MILESTONE, "milestone"}, {PullRequestFields::ASSIGNEE, "assignee"},
          {PullRequestFields::ASSIGNEES, "assignees"}, {PullRequestFields::CREATED_AT, "created_at"},
          {PullRequestFields::MERGED_AT, "merged_at"}, {PullRequestFields::UPDATED_AT, "updated_at"},
          {PullRequestFields::PROJECT_DETAILS, "project_details"});

// Task names: the module path and the function name.
inline constexpr const char* kFetchRepoPullRequestsDataTask =
    "vaxo_server_plugins.github.tasks.search_pull_requests_task.fetch_repo_pull_requests_data";
inline constexpr const char* kProcessRepoPullRequestsTask =
    "vaxo_server_plugins.github.tasks.search_pull_requests_task.process_repo_pull_requests";

// Arguments of the fetch job for one repository.
struct FetchRepoPullRequestsDataArgs {
  std::string auth_key;         // cache key of the caller's stored (encrypted) credential
  std::string encrypted_token;  // SHA-512 hex digest of the caller's token, a key part only
  std::string repository;       // "owner/name"
  Json parameters;              // the search parameters (an object)
  bool query_project_details = false;
};

// Arguments of the merge job; `results` holds the fetch results in repository order.
struct ProcessRepoPullRequestsArgs {
  Json results;
  std::vector<PullRequestFields> fields;
  Json parameters;
  bool summarize = false;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<std::vector<std::string>> repositories;  // each result's, as the search named it
};

// The fetch job with its arguments by name: {"auth_key", "encrypted_token", "repository",
// "parameters", "query_project_details"}.
vaxo_tasks::Signature fetch_repo_pull_requests_data_signature(const FetchRepoPullRequestsDataArgs& args);
// The merge job with its own arguments by position: [fields, parameters, summarize,
// callback_urls, repositories (only when given)]; in a chord the queue puts the fetch results
// in front.
vaxo_tasks::Signature process_repo_pull_requests_signature(
    const std::vector<PullRequestFields>& fields, const Json& parameters, bool summarize,
    const std::optional<std::vector<std::string>>& callback_urls,
    const std::optional<std::vector<std::string>>& repositories = std::nullopt);
// The arguments of [results, fields, parameters, summarize, callback_urls, repositories (only
// when given)] as the queue hands them to the merge job; `results` is moved in.
Json process_repo_pull_requests_arguments(Json results, const std::vector<PullRequestFields>& fields,
                                          const Json& parameters, bool summarize,
                                          const std::optional<std::vector<std::string>>& callback_urls,
                                          const std::optional<std::vector<std::string>>& repositories = std::nullopt);

// The job arguments read back, by position (an array) or by name (an object); a missing
// `query_project_details` is false, a missing `callback_urls` none. Throws std::invalid_argument
// naming the argument for one that is required and missing (`summarize` included) or of the
// wrong kind, and for a field text that is no PullRequestFields value.
FetchRepoPullRequestsDataArgs read_fetch_repo_pull_requests_data_args(const Json& args);
ProcessRepoPullRequestsArgs read_process_repo_pull_requests_args(const Json& args);

// The parameters of GitHub's list call for a search: "state" (when the search has one), "sort"
// ("updated" when `parameters` holds "merged", whatever its value, else "created") and
// "direction" ("desc"), in this order. `parameters` is not changed.
namespace search_pull_requests_task {
Json _get_fetch_repo_parameters(const Json& parameters);
}  // namespace search_pull_requests_task

// Key of one caller's fetched pull-request list of a repository: "github::pull_requests",
// "search_pull_requests_repo_pull_requests", the token digest, the repository and the SHA-512
// hex digest of the fetch parameters' JSON text (sorted keys, ", " and ": ", ASCII only). Only
// the state and the presence of "merged" reach it. Throws std::invalid_argument when
// `parameters` is no object.
std::string create_search_pull_request_key(const std::string& encrypted_token, const std::string& repository,
                                           const Json& parameters);
// Key of one caller's Projects details of a repository's pull requests, the same for every
// search: "github::pull_requests", "search_pull_requests_repo_project_details", digest, repository.
std::string create_search_pull_request_project_details_key(const std::string& encrypted_token,
                                                           const std::string& repository);

// ---- the jobs ----------------------------------------------------------------------------------

// The fetch job of one repository: reads the caller's token stored under `auth_key`, then (when
// asked) the Projects details and always the pull requests, each from its cache entry or from
// GitHub (then cached for GITHUB_PULL_REQUESTS_DEFAULT_TTL). Answers [repository, cacheable
// records, project details by number text, error text or null]: the pull-request error when there
// is one, else the project-details error. GitHub's and the cache's failures become that error
// text. Throws vaxo_core::ValueError when the credential is missing or unreadable (nothing is
// read or stored then), vaxo_core::ServiceUnavailableError when the application has no cache or
// encryption manager, and vaxo_core::SoftTimeLimitExceeded once the job's soft limit has passed.
Json fetch_repo_pull_requests_data(vaxo_tasks::TaskApp& app, const FetchRepoPullRequestsDataArgs& args);

// The merge of one search: every fetch result's records filtered with `parameters` and cut to
// `fields`, in result and record order; with `repositories`, each result and its records under
// the name given for its place. Answers (the result {"data", "meta": {"repositories",
// "total", "author_summary", "assignee_summary", "errors"}}, `callback_urls` as JSON: null or a
// list). Throws vaxo_core::ValueError "Merged filter requires a 'since' date" when `parameters`
// holds "merged" without "since" and a result is given, std::invalid_argument for a fetch result
// of another shape, `repositories` not naming one repository per result, or a "since" that is no
// "YYYY-MM-DD" text while "merged" is given, and vaxo_model::ValidationError for project details
// that are no project-details record.
std::pair<Json, Json> process_repo_pull_requests(const Json& results, const std::vector<PullRequestFields>& fields,
                                                 const Json& parameters, bool summarize,
                                                 const std::optional<std::vector<std::string>>& callback_urls =
                                                     std::nullopt,
                                                 const std::optional<std::vector<std::string>>& repositories =
                                                     std::nullopt);

// Registers both jobs under their dotted names, without retries; the merge's body runs inside
// the callback delivery (an argument "__timeout__" by name sets the seconds of each POST).
void register_search_pull_requests_tasks(vaxo_tasks::TaskRegistry& registry);

namespace search_pull_requests_task {

// The repository's cacheable records, from the cache entry of the search's list key, else
// listed from GitHub with the fetch parameters and cached. Answers (records, none), or ([], the
// error's text) after logging "Error retrieving pull requests for <repository>: <error>"; a
// failure stores nothing. Throws only vaxo_core::SoftTimeLimitExceeded.
std::pair<Json, std::optional<std::string>> _get_repository_pull_requests(const client::GithubRestClient& github,
                                                                          vaxo_core::CacheService& cache,
                                                                          const std::string& encrypted_token,
                                                                          const std::string& repository,
                                                                          const Json& parameters);
// The Projects details of every pull request of the repository by number text (a JSON form, or
// null), from the cache entry, else read through GraphQL and cached. Answers (map, none), or ({},
// the error's text) after logging "Error getting project details for <repository>: <error>".
// Throws only vaxo_core::SoftTimeLimitExceeded.
std::pair<Json, std::optional<std::string>> _get_repository_prs_project_details(
    const auth::AuthenticationScheme& auth_scheme, vaxo_core::CacheService& cache, const std::string& encrypted_token,
    const std::string& repository);

}  // namespace search_pull_requests_task

}  // namespace vaxo_server_plugins::github::tasks
