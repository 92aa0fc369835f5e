#pragma once
// The background side of the multi-repository issue search as the request sees it: the search
// vocabulary (issue state, order key, selectable fields, the default field list), the cache
// keys of a repository's fetched issues and of its issues' Project details, and the two jobs
// with their steps (bodies in search_issues_fetch.cpp and search_issues_merge.cpp).
//
// The jobs (registered under these names by register_search_issues_tasks, without retries):
//   kFetchRepoIssuesDataTask  one repository's issues (and their Project details) into the
//     host cache. Arguments, a JSON array in this order or an object by these names:
//       [auth_key, encrypted_token, repository, parameters, query_project_details]
//     auth_key: key of the caller's stored (encrypted) token; encrypted_token: the SHA-512 hex
//     digest of the token; repository: "owner/name"; parameters: the search parameters (object,
//     date-times as ISO 8601 text); query_project_details: boolean, false when left out.
//     Result: [repository, issues (array of objects), Project details by issue number (object),
//     error text or null].
//   kProcessRepoIssuesTask  the merge of a search. Arguments, a JSON array in this order or an
//     object by these names:
//       [results, fields, parameters, summarize, callback_urls, repositories]
//     results: the fetch results in repository order (a chord puts them first); fields: array
//     of IssueFields texts; parameters: the search parameters; summarize: boolean (required);
//     callback_urls: array of URLs or null (may be left out); repositories: the repository of
//     each result as the search named it, or null (may be left out), given when a result is
//     shared by names that differ in letter case: each result and its records are answered
//     under its own place's name. Result: {"data", "meta"}, also
//     POSTed to the callback URLs. The merge reads the fetch results one at a time as the
//     runner hands them over (vaxo_tasks::TaskOptions::members_one_by_one), each record by
//     record, and hands its answer over as the JSON text it wrote.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_core/datetime.h"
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

// State filter of an issue search: the `state` values of GitHub's issue listing.
enum class IssueState { OPEN, CLOSED, ALL };
VAXO_ENUM(IssueState, "REST API issue state model.", {IssueState::OPEN, "open"}, {IssueState::CLOSED, "closed"},
          {IssueState::ALL, "all"});

// Order key of an issue search: the `sort` values of GitHub's issue listing.
enum class IssueOrderBy { CREATED, UPDATED, COMMENTS };
VAXO_ENUM(IssueOrderBy, "REST API issue order by model.", {IssueOrderBy::CREATED, "created"},
          {IssueOrderBy::UPDATED, "updated"}, {IssueOrderBy::COMMENTS, "comments"});

// The fields an issue search can answer for each issue; the text is the output key.
enum class IssueFields {
  REPOSITORY,
  NUMBER,
  TITLE,
  CREATOR,
  BODY,
  STATE,
  URL,
  LABELS,
  MILESTONE,
  COMMENTS,
  ASSIGNEE,
  ASSIGNEES,
  CREATED_AT,
  UPDATED_AT,
  PROJECT_DETAILS
};
VAXO_ENUM(IssueFields, "REST API issue fields model.", {IssueFields::REPOSITORY, "repository"},
          {IssueFields::NUMBER, "number"}, {IssueFields::TITLE, "title"}, {IssueFields::CREATOR, "creator"},
          {IssueFields::BODY, "body"}, {IssueFields::STATE, "state"}, {IssueFields::URL, "url"},
          {IssueFields::LABELS, "labels"}, {IssueFields::MILESTONE, "milestone"},
          {IssueFields::COMMENTS, "comments"}, {IssueFields::ASSIGNEE, "assignee"},
          {IssueFields::ASSIGNEES, "assignees"}, {IssueFields::CREATED_AT, "created_at"},
          {IssueFields::UPDATED_AT, "updated_at"}, {IssueFields::PROJECT_DETAILS, "project_details"});

// The fields of a search that names none: all fifteen, ASSIGNEES before ASSIGNEE.
inline constexpr std::array<IssueFields, 15> CORE_FIELDS = {
    IssueFields::REPOSITORY, IssueFields::NUMBER,     IssueFields::TITLE,      IssueFields::CREATOR,
    IssueFields::BODY,       IssueFields::STATE,      IssueFields::URL,        IssueFields::LABELS,
    IssueFields::MILESTONE,  IssueFields::COMMENTS,   IssueFields::ASSIGNEES,  IssueFields::ASSIGNEE,
    IssueFields::CREATED_AT, IssueFields::UPDATED_AT, IssueFields::PROJECT_DETAILS};

// The jobs' names on the task queue.
inline constexpr const char* kFetchRepoIssuesDataTask =
    "vaxo_server_plugins.github.tasks.search_issues_task.fetch_repo_issues_data";
inline constexpr const char* kProcessRepoIssuesTask =
    "vaxo_server_plugins.github.tasks.search_issues_task.process_repo_issues";

// The search parameters as the repository listing and the issue cache key use them: a copy with
// "sort" set to "created" and "direction" to "asc" (in place, or added at the end) and "until"
// removed; every other entry keeps its value and place. `parameters` must be an object.
namespace search_issues_task {
Json _get_fetch_repo_parameters(const Json& parameters);
}  // namespace search_issues_task

// ---- the jobs -------------------------------------------------------------------------------

// The fetch job (arguments above, by position or by name). Reads the stored token, then the
// repository's Project details when asked, then its issues, each from the cache or from GitHub
// (and cached for GITHUB_ISSUES_DEFAULT_TTL). Returns [repository, issues, Project details,
// error]: a repository's failure is its error text (the issue half's first), never an
// exception. Throws vaxo_core::ValueError when the credential is gone or unreadable (the job
// fails, so does its chord), std::invalid_argument for malformed arguments, and
// vaxo_core::SoftTimeLimitExceeded once the job's soft limit has passed.
Json fetch_repo_issues_data(vaxo_tasks::TaskContext& ctx, const Json& args);

// The merge job (arguments above; with named arguments "__timeout__" sets the seconds of each
// callback POST). Its answer {"data", "meta"} is POSTed to the callback URLs and handed over as
// text (ctx.set_result_text), the same bytes as the copying steps' answer written (below).
// The fetch results come from ctx.member_results when the runner gives them so, else from the
// arguments. Throws std::invalid_argument for malformed arguments (a fetch result that is no
// 4-element array or whose text is no JSON, `summarize` left out, Project details that are no
// record) and SoftTimeLimitExceeded.
Json process_repo_issues(vaxo_tasks::TaskContext& ctx, const Json& args);

namespace search_issues_task {

// The repository's issues as minimal records: the cached list when the entry holds one, else
// GitHub's listing (pull requests left out), cached for GITHUB_ISSUES_DEFAULT_TTL. Returns
// (issues, none), or ([], error text) after logging "Error retrieving issues for <repo>: <error>"
// when anything fails (nothing is cached then). Throws only SoftTimeLimitExceeded.
std::pair<Json, std::optional<std::string>> _get_repository_issues(vaxo_core::CacheService& cache,
                                                                   const client::GithubRestClient& github,
                                                                   const std::string& encrypted_token,
                                                                   const std::string& repository,
                                                                   const Json& parameters);

// Reads the repository ("owner/name"), then hands every item of its issue listing to `each`:
// GET /repos/{owner}/{repo}/issues with sort=created, direction=asc and, when given, since (as
// UTC "YYYY-MM-DDTHH:MM:SSZ"), state, creator, assignee, milestone and labels (joined by ","),
// every page. Throws client::GithubRequestError, client::GithubListingError, the transport's
// errors and std::invalid_argument for a `since` that is no ISO 8601 date-time.
void _fetch_repo_issues(const client::GithubRestClient& github, const std::string& repository,
                        const Json& parameters, const std::function<void(const Json&)>& each);

// The 14-key minimal record of one of GitHub's issue objects. Throws for shapes GitHub does not
// document (a null "labels" or "assignees", a label that is no object).
Json _extract_cacheable_issue_fields(const Json& raw_issue, const std::string& repository);

// The Project details of the repository's issues by issue number (decimal text; null for an
// issue without them), from the cache or from GraphQL (then cached for
// GITHUB_ISSUES_DEFAULT_TTL). Returns (map, none), or ({}, error text) after logging "Error
// getting project details for <repo>: <error>" (nothing cached). Throws only
// SoftTimeLimitExceeded.
std::pair<Json, std::optional<std::string>> _get_repository_issues_project_details(
    vaxo_core::CacheService& cache, const auth::AuthenticationScheme& auth_scheme, const std::string& encrypted_token,
    const std::string& repository);

// The creation window. Prepared bounds carry a zone: a zone-less `since` is taken as UTC; `until`
// moves to 23:59:59 of its day (fraction kept), zone-less then taken as UTC.
std::pair<std::optional<vaxo_core::DateTime>, std::optional<vaxo_core::DateTime>> _prepare_date_filters(
    std::optional<vaxo_core::DateTime> since, std::optional<vaxo_core::DateTime> until);
// A zoned date-time from a text (ISO 8601, else "%Y-%m-%dT%H:%M:%S%z", else without the zone;
// "Z" read as UTC, zone-less as UTC); none for null or "", and none with the warning "Failed to
// parse GitHub datetime: <text>. Error: <reason>" for anything unreadable. Never throws.
std::optional<vaxo_core::DateTime> _parse_github_datetime(const Json& date_str);
std::optional<vaxo_core::DateTime> _parse_github_datetime(const vaxo_core::DateTime& date_time);
// Whether the record's "created_at" lies inside the prepared window (both ends inclusive); a
// missing or unreadable time passes.
bool _passes_date_filters(const Json& issue, const std::optional<vaxo_core::DateTime>& since,
                          const std::optional<vaxo_core::DateTime>& until);
// Whether the record was created after `until` (false unless `check_until`, or for a missing or
// unreadable time): the lists run in creation order, so nothing after it can pass.
bool _should_break_early(const Json& issue, bool check_until, const std::optional<vaxo_core::DateTime>& until);

// The output map of one record: one key per requested field in `fields` order (a repeated field
// once, at its first place; an unknown name null). "labels" and "assignees" default to [];
// "project_details" is the repository's entry under the record's number, or null.
Json _extract_issue_data(const Json& issue, const Json& project_details, const std::vector<std::string>& fields);

// Sorts `all_issues` in place, stably, by "updated_at" for sort "updated" and by "created_at"
// otherwise; descending only for direction "desc". Issues without the key sort lowest.
void _sort_search_issues(Json& all_issues, const std::optional<std::string>& sort,
                         const std::optional<std::string>& direction);

// The kept output issues of one repository's records, in list order: the window test, the stop
// at the first issue created after `until`, and the extraction (a failing issue is logged and
// left out). `since` and `until` are the unprepared bounds.
Json _filter_issue(const Json& issues, const std::string& repository, const std::vector<std::string>& fields,
                   const Json& project_details, const std::optional<vaxo_core::DateTime>& since,
                   const std::optional<vaxo_core::DateTime>& until);

// {"repositories", "total_issues", "issues" (the first 5 with `summarize`), and, when those
// fields are asked, "creator_summary" / "assignee_summary" over every issue}.
Json _create_search_issue_return_result(const Json& repositories, Json all_issues,
                                        const std::vector<std::string>& fields, bool summarize);

}  // namespace search_issues_task

// Key of one repository's fetched issues for one caller: build_key("github::issues",
// "search_issue_repo_issue", encrypted_token, repository, digest), the digest being the SHA-512
// hex of the normalised parameters written as python_json_dumps writes them, with the
// date-times "since" and "until" (ISO 8601 texts here) in their "YYYY-MM-DD HH:MM:SS" form.
// Parameters that differ only in "sort", "direction" or "until" give the same key. Throws
// std::invalid_argument when "since" holds a text that is no ISO 8601 date-time.
std::string create_search_issue_key(std::string_view encrypted_token, std::string_view repository,
                                    const Json& parameters);

// Key of the Project details of one repository's issues for one caller: build_key(
// "github::issues", "search_issue_repo_project_details", encrypted_token, repository).
std::string create_search_issue_project_details_key(std::string_view encrypted_token, std::string_view repository);

// The fetch job of one repository with its arguments fixed (shape above).
vaxo_tasks::Signature fetch_repo_issues_data_signature(const std::string& auth_key, const std::string& encrypted_token,
                                                       const std::string& repository, const Json& parameters,
                                                       bool query_project_details = false);

// The merge job without its results, which the chord (or the caller) puts first (shape above).
vaxo_tasks::Signature process_repo_issues_signature(const std::vector<IssueFields>& fields, const Json& parameters,
                                                    bool summarize,
                                                    const std::optional<std::vector<std::string>>& callback_urls = std::nullopt,
                                                    const std::optional<std::vector<std::string>>& repositories = std::nullopt);

}  // namespace vaxo_server_plugins::github::tasks
