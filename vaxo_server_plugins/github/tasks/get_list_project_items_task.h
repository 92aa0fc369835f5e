#pragma once
// The project-item listing's background side: the job that reads every item of an organisation
// project (GraphQL "GetProjectItems", 100 a page) into the host cache, and the processing step
// that filters, pages or summarises the items.
//
//   auto fetch = get_items_from_project_process("acme", 7, auth, cache, item_key);
//   Json answer = process_items_from_project_request(fetch.items, parameter, 1, 30, fetch.error);
//   // answer is [data, meta]; the parameter's callback URLs got {"data": answer}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/json.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/entities/project.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::github::tasks {

using vaxo_core::Json;

// Registered name of the job.
inline constexpr const char* kGetItemsFromProjectTaskName =
    "vaxo_server_plugins.github.tasks.get_list_project_items_task.get_items_from_project_task";

// The GraphQL document of one page of a project's items: PROJECT_ITEM_FRAGMENT, then
// "GetProjectItems($org, $number, $cursor)" reading organization.projectV2.items (first 100).
const std::string& PROJECT_ITEMS_QUERY();

// The caller's filter and output choices; it travels to the job as its field map.
struct GetItemsFromProjectParameter : ::vaxo_server_plugins::github::GithubRecord {
  std::optional<std::string> status;  // "" is a filter too: the items without a status
  std::optional<std::string> type_;   // null or "": no filter
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  bool summarize = false;
  std::optional<std::vector<std::string>> callback_urls;
  VAXO_RECORD_DECL(GetItemsFromProjectParameter, vaxo_model::Record, "Get items from project parameter.", VAXO_FIELD(status),
              VAXO_FIELD(type_), VAXO_FIELD(created_at_from), VAXO_FIELD(created_at_to), VAXO_FIELD(updated_at_from),
              VAXO_FIELD(updated_at_to), VAXO_FIELD(summarize).default_value(false), VAXO_FIELD(callback_urls));
};

struct ProjectSummaryField : ::vaxo_server_plugins::github::GithubRecord {
  std::string field_name;
  Json summaries = Json::object();  // value text -> count, most frequent first
  VAXO_RECORD_DECL(ProjectSummaryField, vaxo_model::Record, "Project summary field.", VAXO_FIELD(field_name, "Field name"),
              VAXO_FIELD(summaries, "Dictionary value"));
};

struct ProjectSummary : ::vaxo_server_plugins::github::GithubRecord {
  std::int64_t total_items = 0;
  std::vector<ProjectSummaryField> summary_fields;
  VAXO_RECORD_DECL(ProjectSummary, vaxo_model::Record, "Project summary.",
              VAXO_FIELD(total_items, "Total number of items in the project"),
              VAXO_FIELD(summary_fields, "Summary fields"));
};

// The items of one fetch, and when the walk was cut short by a GraphQL server or query error,
// that error's text: the items are then only those read before it.
struct ProjectItemsFetch {
  std::vector<entities::ProjectItem> items;
  std::optional<std::string> error;
};

// Every item of the project in GitHub's order. A non-empty entry under `key` answers (no
// GitHub call, the credential unused); otherwise the pages are walked and, when the walk is
// complete, the dumped items are stored under `key` for GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS.
// A walk ended by TransportServerError / TransportQueryError is logged at warning level, stores
// nothing and comes back with `error` set. Throws what the cache throws, the parse error of a
// cached entry that is no JSON list, vaxo_core::VaxoException (502) for an answer without the
// item connection or a walk whose cursor repeats or passes GITHUB_MAX_PAGES, gql::GraphQLError,
// vaxo_core::SoftTimeLimitExceeded, and the other errors of query_github_gql.
ProjectItemsFetch get_items_from_project_process(const std::string& organization, std::int64_t number,
                                                 const auth::AuthenticationScheme& auth_scheme,
                                                 vaxo_core::CacheService& cache_service, const std::string& key);

// Filters the items (status, type, creation and update ranges), then answers [data, meta]: data
// the dumped items of the page, or the dumped ProjectSummary of every item left when
// `parameter.summarize`; meta {"page", "limit", "total", "total_page", "has_next", "has_prev"},
// plus "partial": true and "error" when `walk_error` is given. The answer is POSTed to the
// parameter's callback URLs as {"data": [data, meta]} before it is returned. `page` and
// `per_page` are at least 1. Throws nothing of its own.
Json process_items_from_project_request(const std::vector<entities::ProjectItem>& items,
                                        const GetItemsFromProjectParameter& parameter, std::int64_t page,
                                        std::int64_t per_page,
                                        const std::optional<std::string>& walk_error = std::nullopt);

// The items whose `date_field` text lies in [start_date, end_date] (bounds inclusive, compared
// as text, a null bound open); an item without the value is dropped. Order kept.
std::vector<const entities::ProjectItem*> _filter_items_by_date(const std::vector<const entities::ProjectItem*>& items,
                                                                std::string_view date_field,
                                                                const std::optional<std::string>& start_date,
                                                                const std::optional<std::string>& end_date);
// The same over item maps (a JSON list); answers a new list.
Json _filter_items_by_date(const Json& items, std::string_view date_field, const std::optional<std::string>& start_date,
                           const std::optional<std::string>& end_date);

// Per field (in order of first appearance, `excluded_fields` left out) the count of each value
// text, most frequent first, equal counts in order of first appearance. Numbers within 0.01 of
// a whole number count as that whole number, dates as "%Y-%m-%d", null as "None".
ProjectSummary _summarize_items(const std::vector<const entities::ProjectItem*>& items,
                                const std::vector<std::string>& excluded_fields = {"Title", "Description"});

// The job: arguments (organization, number, auth_schema_key, item_key, parameter, page,
// per_page) as a list or by name. Answers the processing step's [data, meta]. Throws
// std::invalid_argument / vaxo_model::ValidationError for arguments that do not fit,
// vaxo_core::ValueError when the stored credential is gone, and what the fetch throws.
Json get_items_from_project_task(vaxo_tasks::TaskContext& ctx, const Json& args);

}  // namespace vaxo_server_plugins::github::tasks
