#pragma once
// The background side of the multi-repository issue search as the request sees it: the search
// vocabulary (issue state, order key, selectable fields, the default field list), the cache
// keys of a repository's fetched issues and of its issues' Project details, and the two jobs'
// names and argument shapes.
//
// The jobs (registered under these names by the module that holds their bodies):
//   kFetchRepoIssuesDataTask  one repository's issues (and their Project details) into the
//     host cache. Arguments, a JSON array in this order:
//       [auth_key, encrypted_token, repository, parameters, query_project_details]
//     auth_key: key of the caller's stored (encrypted) token; encrypted_token: the SHA-512 hex
//     digest of the token; repository: "owner/name"; parameters: the search parameters (object,
//     date-times as ISO 8601 text); query_project_details: boolean, false when left out.
//     Result: [repository, issues (array of objects), Project details by issue number (object),
//     error text or null].
//   kProcessRepoIssuesTask  the merge of a search. Arguments, a JSON array in this order:
//       [results, fields, parameters, summarize, callback_urls]
//     results: the fetch results in repository order (a chord puts them first); fields: array
//     of IssueFields texts; parameters: the search parameters; summarize: boolean (required);
//     callback_urls: array of URLs or null (may be left out). Result: {"data", "meta"}, also
//     POSTed to the callback URLs.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_model/model.h"
#include "vaxo_tasks/task_app.h"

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
                                                    const std::optional<std::vector<std::string>>& callback_urls = std::nullopt);

}  // namespace vaxo_server_plugins::github::tasks
