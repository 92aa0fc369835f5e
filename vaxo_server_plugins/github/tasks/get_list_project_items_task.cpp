// The project-item job and its fetch; the processing step is in
// get_list_project_items_process.cpp.
#include "vaxo_server_plugins/github/tasks/get_list_project_items_task.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/gql/paging.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/tasks/arguments.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"

namespace vaxo_server_plugins::github::tasks {

namespace {

constexpr std::string_view kProjectItemsOperation = R"(query GetProjectItems($org: String!, $number: Int!, $cursor: String) {
    organization(login: $org) {
        projectV2(number: $number) {
            items(first: 100, after: $cursor) {
                pageInfo {
                    hasNextPage
                    endCursor
                }
                nodes {
                    ...ProjectItemFragment
                }
            }
        }
    }
})";

std::int64_t integer_argument(const Json& args, std::size_t position, const char* name) {
  const Json& value = required_job_argument(args, position, name);
  if (!value.is_number_integer()) throw std::invalid_argument(std::string("Job argument must be an integer: ") + name);
  return value.get<std::int64_t>();
}

// The item list cached under `key`, or none for a missing or empty entry.
std::optional<std::vector<entities::ProjectItem>> cached_items(vaxo_core::CacheService& cache_service,
                                                               const std::string& key) {
  const auto stored = cache_service.get(key);
  if (!stored || stored->empty()) return std::nullopt;
  const Json objects = vaxo_json::parse(*stored);
  if (!objects.is_array()) throw std::invalid_argument("The cached project items are not a list");
  spdlog::debug("Retrieved {} items from cache", objects.size());
  std::vector<entities::ProjectItem> items;
  items.reserve(objects.size());
  for (const Json& object : objects) items.push_back(entities::ProjectItem::from_dict(object));
  return items;
}

}  // namespace

const std::string& PROJECT_ITEMS_QUERY() {
  static const std::string document = gql::build_document({gql::project::PROJECT_ITEM_FRAGMENT}, kProjectItemsOperation);
  return document;
}

ProjectItemsFetch get_items_from_project_process(const std::string& organization, std::int64_t number,
                                                 const auth::AuthenticationScheme& auth_scheme,
                                                 vaxo_core::CacheService& cache_service, const std::string& key) {
  ProjectItemsFetch fetch;
  if (auto items = cached_items(cache_service, key)) {
    fetch.items = std::move(*items);
    return fetch;
  }
  Json variables = Json::object();
  variables["org"] = organization;
  variables["number"] = number;
  variables["cursor"] = nullptr;
  try {
    gql::PageWalk walk("project items");
    while (true) {
      const Json data = helper::query_github_gql(auth_scheme, PROJECT_ITEMS_QUERY(), variables);
      const Json& connection = gql::answer_at(data, {"organization", "projectV2", "items"});
      for (const Json& node : gql::answer_at(connection, {"nodes"})) {
        fetch.items.push_back(entities::ProjectItem::from_github(node));
      }
      auto cursor = walk.next_cursor(gql::answer_at(connection, {"pageInfo"}));
      if (!cursor) break;
      variables["cursor"] = std::move(*cursor);
    }
    // A job past its soft limit must not store a list it may not have finished processing.
    vaxo_core::check_soft_time_limit();
    Json dumped = Json::array();
    dumped.get_ref<Json::array_t&>().reserve(fetch.items.size());
    for (const auto& item : fetch.items) dumped.push_back(item.model_dump());
    cache_service.set(key, vaxo_core::python_json_dumps(dumped), GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS);
    spdlog::debug("Retrieved {} items, cached in {}", fetch.items.size(), key);
  } catch (const helper::TransportServerError& error) {
    fetch.error = std::string("Error retrieving items from project: ") + error.what();
  } catch (const helper::TransportQueryError& error) {
    fetch.error = std::string("Error retrieving items from project: ") + error.what();
  }
  if (fetch.error) {
    spdlog::warn("{} ({} items read of project {}/{}; nothing cached)", *fetch.error, fetch.items.size(), organization,
                 number);
  }
  return fetch;
}

Json get_items_from_project_task(vaxo_tasks::TaskContext& ctx, const Json& args) {
  const std::string organization = required_text_argument(args, 0, "organization");
  const std::int64_t number = integer_argument(args, 1, "number");
  const std::string auth_schema_key = required_text_argument(args, 2, "auth_schema_key");
  const std::string item_key = required_text_argument(args, 3, "item_key");
  const auto parameter =
      vaxo_model::parse<GetItemsFromProjectParameter>(required_job_argument(args, 4, "parameter"), "parameter");
  const std::int64_t page = integer_argument(args, 5, "page");
  const std::int64_t per_page = integer_argument(args, 6, "per_page");
  if (!ctx.app.cache_service) throw vaxo_core::ServiceUnavailableError("The task queue has no cache service");
  auto& cache = *ctx.app.cache_service;

  const auth::BearerTokenAuthentication credential(helper::read_job_token(ctx.app, cache, auth_schema_key));

  const auto fetch = get_items_from_project_process(organization, number, credential, cache, item_key);
  return process_items_from_project_request(fetch.items, parameter, page, per_page, fetch.error);
}

void register_get_list_project_items_tasks(vaxo_tasks::TaskRegistry& registry) {
  registry.add(kGetItemsFromProjectTaskName, get_items_from_project_task, vaxo_tasks::RetryPolicy{.max_retries = 3});
}

}  // namespace vaxo_server_plugins::github::tasks
