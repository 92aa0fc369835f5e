// Project lists and field pages; the single-item operations are in project_items.cpp.
#include "vaxo_server_plugins/github/helper/projects.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/text.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/projects_internal.h"

namespace vaxo_server_plugins::github::helper {

namespace {

constexpr int kProjectsBadGateway = 502;

// A page link that counts as present: not null, "", 0 or false.
bool has_link(const Json& pages, const char* relation) {
  auto it = pages.find(relation);
  if (it == pages.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return true;
}

entities::ProjectListMeta field_page_meta(std::int64_t per_page, std::size_t count, const Json& pages) {
  entities::ProjectListMeta meta;
  meta.page = 1;
  meta.limit = per_page;
  meta.total = static_cast<std::int64_t>(count);
  meta.total_page = 1;
  meta.has_next = pages.is_object() && has_link(pages, "next");
  meta.has_prev = pages.is_object() && has_link(pages, "prev");
  return meta;
}

// The sort key of one project map, as the list's order names it.
Json sort_key(const Json& project, std::string_view order_by) {
  if (!project.is_object()) throw std::invalid_argument(std::string("a project is a JSON ") + project.type_name());
  if (order_by == "title") {
    auto it = project.find("title");
    if (it == project.end() || it->is_null()) return "";
    if (!it->is_string()) throw std::invalid_argument(std::string("a project title is a JSON ") + it->type_name());
    return vaxo_core::unicode_lower(it->get_ref<const std::string&>());
  }
  if (order_by == "created_at" || order_by == "updated_at") {
    auto it = project.find(std::string(order_by));
    return it == project.end() ? Json("") : *it;
  }
  auto it = project.find("number");
  return it == project.end() ? Json(0) : *it;
}

enum class KeyKind { number, text, other };

KeyKind kind_of(const Json& key) {
  if (key.is_number() || key.is_boolean()) return KeyKind::number;
  if (key.is_string()) return KeyKind::text;
  return KeyKind::other;
}

// Keys of one kind compare; null, lists, objects and mixed kinds do not.
void check_comparable(const std::vector<Json>& keys) {
  if (keys.size() < 2) return;
  const KeyKind first = kind_of(keys.front());
  for (const Json& key : keys) {
    const KeyKind kind = kind_of(key);
    if (kind == KeyKind::other || kind != first) {
      throw std::invalid_argument(std::string("cannot compare sort keys of kinds ") + keys.front().type_name() +
                                  " and " + key.type_name());
    }
  }
}

bool key_less(const Json& a, const Json& b) {
  if (a.is_boolean() || b.is_boolean()) {
    const Json x = a.is_boolean() ? Json(a.get<bool>() ? 1 : 0) : a;
    const Json y = b.is_boolean() ? Json(b.get<bool>() ? 1 : 0) : b;
    return x < y;
  }
  return a < b;
}

}  // namespace

std::string token_digest(const auth::AuthenticationScheme& auth_scheme) {
  return vaxo_core::sha512_hex(auth_scheme.get_token());
}

std::optional<Json> _get_cached_data(vaxo_core::CacheService& cache_service, const std::string& cache_key,
                                     std::string_view data_type) {
  try {
    auto stored = cache_service.get(cache_key);
    if (!stored || stored->empty()) return std::nullopt;
    spdlog::debug("Retrieved {} from cache: {}", data_type, cache_key);
    return vaxo_json::parse(*stored);
  } catch (const std::exception& error) {
    spdlog::warn("Error retrieving {} from cache: {}", data_type, error.what());
    return std::nullopt;
  }
}

void store_project_entry(vaxo_core::CacheService& cache_service, const std::string& cache_key, const Json& value) {
  try {
    cache_service.set(cache_key, vaxo_core::python_json_dumps(value), GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS);
  } catch (const std::exception&) {
    // The answer stands without its cache entry.
  }
}

std::string _get_cache_key(const std::string& organization, const std::optional<std::string>& query,
                           const std::string& token_digest) {
  return vaxo_core::CacheService::build_key(GITHUB_PROJECTS_CACHE_KEY, "list", organization + ":" + query.value_or(""),
                                            token_digest);
}

Json _fetch_all_projects(const auth::AuthenticationScheme& auth_scheme, const std::string& organization,
                         const std::optional<std::string>& query) {
  const std::string path = github_path({"orgs", organization, "projectsV2"});
  const long long max_pages = github_settings()->max_pages;
  Json projects = Json::array();
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  const WalkByteBudget budget("the projects of " + organization);
  for (long long pages = 1;; ++pages) {
    Json params = Json::object();
    params["per_page"] = MAXIMUM_ITEM_PER_PAGE;
    if (query && !query->empty()) params["q"] = *query;
    if (cursor) params["after"] = *cursor;
    auto answer = send_request_to_github(auth_scheme, path, params, Json::object());
    const std::size_t fetched = answer.data.is_array() ? answer.data.size() : 0;
    if (fetched > 0) {
      for (Json& project : answer.data) projects.push_back(std::move(project));
    }
    spdlog::debug("Fetched {} projects, total so far: {}", fetched, projects.size());
    if (fetched == 0) break;
    auto next = answer.pages.find("next");
    if (next == answer.pages.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    if (!seen.insert(next->get<std::string>()).second) {
      throw vaxo_core::VaxoException("GitHub repeated the cursor of a page of projects of " + organization, kProjectsBadGateway);
    }
    if (pages >= max_pages) {
      throw vaxo_core::VaxoException("GitHub has more than " + std::to_string(max_pages) + " pages of projects of " +
                                         organization + " (GITHUB_MAX_PAGES)",
                                     kProjectsBadGateway);
    }
    budget.check();
    cursor = next->get<std::string>();
  }
  spdlog::info("Fetched total of {} projects", projects.size());
  return projects;
}

Json _sort_projects(Json projects, std::string_view order_by, std::string_view direction) {
  if (order_by == "number" && direction == "desc") return projects;
  if (!projects.is_array()) return projects;
  const bool descending = direction == "desc";
  try {
    std::vector<Json> keys;
    keys.reserve(projects.size());
    for (const Json& project : projects) keys.push_back(sort_key(project, order_by));
    check_comparable(keys);
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return descending ? key_less(keys[b], keys[a]) : key_less(keys[a], keys[b]);
    });
    Json sorted = Json::array();
    sorted.get_ref<Json::array_t&>().reserve(order.size());
    for (std::size_t index : order) sorted.push_back(std::move(projects[index]));
    return sorted;
  } catch (const std::exception& error) {
    spdlog::warn("Error sorting projects: {}. Returning unsorted list.", error.what());
    return projects;
  }
}

std::pair<std::vector<entities::Project>, entities::ProjectListMeta> get_projects_list(
    const auth::AuthenticationScheme& auth_scheme, const std::string& organization,
    vaxo_core::CacheService* cache_service, bool force_new, requests::OrderByField order_by,
    requests::OrderByDirection direction, const ProjectsListOptions& options) {
  const std::int64_t per_page = get_sanitized_per_page(options.per_page);
  const std::int64_t page = get_sanitized_page(options.page);
  try {
    const std::string key = _get_cache_key(organization, options.query, token_digest(auth_scheme));
    std::optional<Json> raw_projects;
    if (!force_new && cache_service) raw_projects = _get_cached_data(*cache_service, key, "projects list");
    if (!raw_projects || raw_projects->empty()) {
      spdlog::info("Fetching all projects for organization: {}", organization);
      raw_projects = _fetch_all_projects(auth_scheme, organization, options.query);
      if (cache_service) store_project_entry(*cache_service, key, *raw_projects);
    }
    Json sorted = _sort_projects(std::move(*raw_projects), vaxo_model::enum_text(order_by),
                                 vaxo_model::enum_text(direction));
    auto response = entities::ProjectListResponse::from_dict(sorted, per_page, page);
    return {std::move(response.data), response.meta};
  } catch (const std::exception& error) {
    spdlog::error("Error retrieving projects list: {}", error.what());
    throw;
  }
}

std::optional<std::pair<Json, entities::ProjectListMeta>> _get_cached_project_fields(
    vaxo_core::CacheService& cache_service, const std::string& cache_key, std::int64_t per_page) {
  auto cached = _get_cached_data(cache_service, cache_key, "project fields");
  if (!cached) return std::nullopt;
  Json fields = Json::array();
  Json pages = Json::object();
  if (cached->is_array()) {
    fields = std::move(*cached);
  } else if (cached->is_object()) {
    if (auto it = cached->find("fields"); it != cached->end()) fields = std::move(*it);
    if (auto it = cached->find("pages"); it != cached->end()) pages = std::move(*it);
  } else {
    return std::nullopt;
  }
  const std::size_t count = fields.is_array() ? fields.size() : 0;
  auto meta = field_page_meta(per_page, count, pages);
  return std::make_pair(std::move(fields), meta);
}

void _cache_project_fields(vaxo_core::CacheService& cache_service, const std::string& cache_key, const Json& fields,
                           const Json& pages) {
  Json value = Json::object();
  value["fields"] = fields;
  value["pages"] = pages;
  store_project_entry(cache_service, cache_key, value);
}

std::pair<Json, entities::ProjectListMeta> list_project_fields(const std::string& organization,
                                                               std::int64_t project_number,
                                                               const auth::AuthenticationScheme& auth_scheme,
                                                               vaxo_core::CacheService* cache_service,
                                                               const ProjectFieldsOptions& options) {
  std::optional<std::string> key;
  if (cache_service) {
    key = vaxo_core::CacheService::build_key(GITHUB_PROJECTS_CACHE_KEY, "fields", organization, project_number,
                                             options.per_page, options.before.value_or(""),
                                             options.after.value_or(""), token_digest(auth_scheme));
    if (!options.force_new) {
      if (auto cached = _get_cached_project_fields(*cache_service, *key, options.per_page)) return std::move(*cached);
    }
  }
  const std::string number = std::to_string(project_number);
  const std::string path = github_path({"orgs", organization, "projectsV2", number, "fields"});
  Json params = Json::object();
  params["per_page"] = options.per_page;
  if (options.before && !options.before->empty()) params["before"] = *options.before;
  if (options.after && !options.after->empty()) params["after"] = *options.after;
  try {
    auto answer = send_request_to_github(auth_scheme, path, params, Json::object());
    Json fields = answer.data.is_array() ? std::move(answer.data) : Json::array();
    auto meta = field_page_meta(options.per_page, fields.size(), answer.pages);
    if (cache_service && key) _cache_project_fields(*cache_service, *key, fields, answer.pages);
    return {std::move(fields), meta};
  } catch (const std::exception& error) {
    spdlog::warn("Failed to list fields for project {}/{}: {}", organization, project_number, error.what());
    throw;
  }
}

}  // namespace vaxo_server_plugins::github::helper
