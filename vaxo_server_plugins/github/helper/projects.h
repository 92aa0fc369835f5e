#pragma once
// Organisation Projects (version 2) over GitHub's REST API: the project list (every page read
// by cursor, cached whole per caller, then sorted and cut in memory), one page of a project's
// fields (cached per page and caller), and the single-item operations (read with a short-lived
// cache, add an issue or pull request, change field values), and the item listing, whose
// fetch runs as a background job when a worker answers.
//
//   auto [projects, meta] = get_projects_list(auth, "acme", &cache, false, OrderByField::TITLE,
//                                             OrderByDirection::ASC, {.per_page = 10, .page = 2});
//   auto [fields, page] = list_project_fields("acme", 7, auth, &cache, {.after = cursor});
//   Json item = add_item_to_project("acme", 7, "api", 42, "Issue", auth);
//
// Every cache entry lives GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS and its key ends with the
// caller's token digest (sha512_hex of the token), so one caller's entries serve that caller
// only. A failing cache read counts as a miss; a failing cache write is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/entities/project.h"
#include "vaxo_server_plugins/github/requests/projects.h"
#include "vaxo_server_plugins/github/tasks/get_list_project_items_task.h"

namespace vaxo_server_plugins::github::helper {

using vaxo_core::Json;
// The item listing's summary record, for the callers of get_items_from_project.
using tasks::ProjectSummary;

struct ProjectsListOptions {
  std::optional<std::string> query;     // search text, sent as "q" and part of the cache key
  std::optional<std::int64_t> per_page;  // sanitised: none or 0 gives 30, else held to 1..100
  std::optional<std::int64_t> page;      // sanitised: none or below 1 gives 1
};

// One page of the organisation's projects, in the given order, and its meta. The whole list
// comes from the cache entry ("list", organisation + ":" + query, digest) unless `force_new`
// is set, there is no cache, or the entry is missing or an empty list; then every page is read
// from GitHub and the entry (re)written. Entries without a number or a title are left out.
// Throws std::invalid_argument for an empty, "." or ".." organisation, and what
// _fetch_all_projects or ProjectListResponse::from_dict throw (logged "Error retrieving
// projects list: ..." first).
std::pair<std::vector<entities::Project>, entities::ProjectListMeta> get_projects_list(
    const auth::AuthenticationScheme& auth_scheme, const std::string& organization,
    vaxo_core::CacheService* cache_service, bool force_new, requests::OrderByField order_by,
    requests::OrderByDirection direction, const ProjectsListOptions& options = {});

struct ProjectFieldsOptions {
  std::int64_t per_page = 30;         // sent unchanged
  std::optional<std::string> before;  // cursors from the Link header of an earlier field page
  std::optional<std::string> after;
  bool force_new = false;  // skip the cache read; the entry is still written
};

// One GitHub page of the project's fields (GitHub's field objects unchanged; [] when GitHub
// answers something else than a list) and its meta: page 1, limit per_page, total the fields
// of this page, total_page 1, has_next / has_prev from the page's Link relations. With a cache,
// the page is read from and written to the entry ("fields", organisation, number, per_page,
// before, after, digest). Throws std::invalid_argument for an empty, "." or ".." organisation
// and what send_request_to_github throws (logged "Failed to list fields for project ..." first).
std::pair<Json, entities::ProjectListMeta> list_project_fields(const std::string& organization,
                                                               std::int64_t project_number,
                                                               const auth::AuthenticationScheme& auth_scheme,
                                                               vaxo_core::CacheService* cache_service = nullptr,
                                                               const ProjectFieldsOptions& options = {});

// GitHub's project objects of every page, in GitHub's order, 100 a request with "q" when
// `query` is not empty and "after" from the previous page's "next" link. The walk ends on an
// empty page or a "next" link without a cursor. Throws vaxo_core::VaxoException (502) when a
// "next" cursor repeats or more than GITHUB_MAX_PAGES pages would be read, and what
// send_request_to_github throws; pages read before a failure are dropped.
Json _fetch_all_projects(const auth::AuthenticationScheme& auth_scheme, const std::string& organization,
                         const std::optional<std::string>& query = std::nullopt);

// Key of the cached project list of one organisation, query and caller.
std::string _get_cache_key(const std::string& organization, const std::optional<std::string>& query,
                           const std::string& token_digest);

// The projects sorted by `order_by` ("number", "title" (lower case), "created_at",
// "updated_at"; any other text sorts by number) in `direction` ("desc" descending, anything
// else ascending); a stable sort. "number" with "desc" keeps GitHub's order untouched. When
// the keys cannot be compared (a null number beside numbers, a title that is no text, ...) the
// list comes back unchanged and a warning is logged. Never throws for the projects' values.
Json _sort_projects(Json projects, std::string_view order_by, std::string_view direction);

// The JSON value stored under the key, or none on a miss, an empty value, or any failure of
// the read or the decoding (logged at warning level naming `data_type`).
std::optional<Json> _get_cached_data(vaxo_core::CacheService& cache_service, const std::string& cache_key,
                                     std::string_view data_type = "data");

// A cached field page: the stored {"fields", "pages"} object (a bare list counts as the fields
// with no page links) and its meta; none on a miss.
std::optional<std::pair<Json, entities::ProjectListMeta>> _get_cached_project_fields(
    vaxo_core::CacheService& cache_service, const std::string& cache_key, std::int64_t per_page);

// Stores {"fields": fields, "pages": pages}; failures are dropped.
void _cache_project_fields(vaxo_core::CacheService& cache_service, const std::string& cache_key, const Json& fields,
                           const Json& pages);

struct GetItemsFromProjectOptions {
  bool force_new = false;  // delete the cached item list first
  std::optional<std::string> status;
  std::optional<std::string> type_;
  std::optional<std::int64_t> page;      // sanitised: none or below 1 gives 1
  std::optional<std::int64_t> per_page;  // sanitised: none or 0 gives 30, else held to 1..100
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  bool summarize = false;
  std::optional<std::vector<std::string>> callback_urls;  // non-empty: the caller never waits
  std::optional<bool> waiting;
};

// The items of one project, filtered and paged or summarised: the pair (data, meta) of
// tasks::process_items_from_project_request, also POSTed to the callback URLs. The whole item
// list is cached ("item", organisation, number, digest); a cached non-empty list is processed in
// the request. Otherwise, when a task-queue worker answers, the token is stored encrypted under
// ("item_auth", organisation, number, digest) for GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS and the
// job queued: a waiting caller gets the job's pair (vaxo_tasks::TaskTimeoutError after
// VAXO_TASK_WAIT_SECONDS, TaskFailedError when the job failed), any other caller none. Without a
// worker the items are fetched and processed in the request with the caller's credential. A walk
// cut short shows as "partial" and "error" in meta. Throws vaxo_core::ValueError "Organization and
// number must be provided" (nothing read or written), and what the cache, the fetch and the queue
// throw.
std::optional<std::pair<Json, Json>> get_items_from_project(const std::string& organization, std::int64_t number,
                                                            const auth::AuthenticationScheme& auth_scheme,
                                                            vaxo_core::CacheService& cache_service,
                                                            const GetItemsFromProjectOptions& options = {});

// GitHub's item object (GET orgs/{org}/projectsV2/{number}/items/{id}). With a cache the entry
// ("item_detail", organisation, number, item id, digest) answers unless `force_new` is set, and
// every read from GitHub overwrites it. Throws what send_request_to_github throws.
Json get_project_item(const std::string& organization, std::int64_t project_number, std::int64_t item_id,
                      const auth::AuthenticationScheme& auth_scheme, vaxo_core::CacheService* cache_service = nullptr,
                      bool force_new = false);

// Adds the repository's issue or pull request (`content_type` "Issue" or "PullRequest") to the
// project: POST orgs/{org}/projectsV2/{number}/items with {"type", "id"}. Answers GitHub's new
// item. Throws what _get_issue_or_pull_request_id throws (nothing is added then) and what
// send_request_to_github throws.
Json add_item_to_project(const std::string& organization, std::int64_t project_number, const std::string& repository,
                         std::int64_t content_number, const std::string& content_type,
                         const auth::AuthenticationScheme& auth_scheme);

// GitHub's numeric "id" of the issue ("Issue") or pull request ("PullRequest"). Throws
// vaxo_core::ValueError "Invalid content type" for any other type (before any request),
// "Issue or pull request not found" when the answer has no usable integer "id", and what
// get_issue / get_pull_request throw.
std::int64_t _get_issue_or_pull_request_id(const std::string& organization, const std::string& repository,
                                           std::int64_t content_number, const std::string& content_type,
                                           const auth::AuthenticationScheme& auth_scheme);

// PATCH orgs/{org}/projectsV2/{number}/items/{id} with {"fields": fields} (a list of
// {"id", "value"}, sent as given). Answers GitHub's updated item. A failure is logged at warning
// level ("Failed to update fields for item <id>: <error>") and thrown on unchanged.
Json update_project_item(const std::string& organization, std::int64_t project_number, std::int64_t item_id,
                         const Json& fields, const auth::AuthenticationScheme& auth_scheme);

}  // namespace vaxo_server_plugins::github::helper
