// The item operations of helper/projects: the listing, and read, add, update of one item.
#include <spdlog/spdlog.h>

#include <string>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/background_task/utils.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/issues.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/helper/projects.h"
#include "vaxo_server_plugins/github/helper/projects_internal.h"
#include "vaxo_server_plugins/github/helper/pull_requests.h"
#include "vaxo_server_plugins/github/tasks/get_list_project_items_task.h"

namespace vaxo_server_plugins::github::helper {

namespace {

std::string item_path(const std::string& organization, std::int64_t project_number, std::int64_t item_id) {
  const std::string number = std::to_string(project_number);
  const std::string item = std::to_string(item_id);
  return github_path({"orgs", organization, "projectsV2", number, "items", item});
}

}  // namespace

std::optional<std::pair<Json, Json>> get_items_from_project(const std::string& organization, std::int64_t number,
                                                            const auth::AuthenticationScheme& auth_scheme,
                                                            vaxo_core::CacheService& cache_service,
                                                            const GetItemsFromProjectOptions& options) {
  const std::int64_t page = get_sanitized_page(options.page);
  const std::int64_t per_page = get_sanitized_per_page(options.per_page);
  bool waiting = options.waiting.value_or(false);
  if (options.callback_urls && !options.callback_urls->empty()) waiting = false;
  if (organization.empty() || number == 0) throw vaxo_core::ValueError("Organization and number must be provided");

  tasks::GetItemsFromProjectParameter parameter;
  parameter.status = options.status;
  parameter.type_ = options.type_;
  parameter.created_at_from = options.created_at_from;
  parameter.created_at_to = options.created_at_to;
  parameter.updated_at_from = options.updated_at_from;
  parameter.updated_at_to = options.updated_at_to;
  parameter.summarize = options.summarize;
  parameter.callback_urls = options.callback_urls;

  const std::string token = auth_scheme.get_token();
  const std::string digest = vaxo_core::sha512_hex(token);
  const std::string key =
      vaxo_core::CacheService::build_key(GITHUB_PROJECTS_CACHE_KEY, "item", organization, number, digest);
  std::optional<Json> cached;
  if (options.force_new) {
    cache_service.delete_(key);
  } else {
    cached = _get_cached_data(cache_service, key, "project items");
  }

  const auto answer_pair = [](Json answer) -> std::pair<Json, Json> {
    if (!answer.is_array() || answer.size() != 2) throw vaxo_core::ValueError("The project-item job gave no (data, meta) pair");
    return {std::move(answer[0]), std::move(answer[1])};
  };

  if (cached && cached->is_array() && !cached->empty()) {
    std::vector<entities::ProjectItem> items;
    items.reserve(cached->size());
    for (const Json& object : *cached) items.push_back(entities::ProjectItem::from_dict(object));
    return answer_pair(tasks::process_items_from_project_request(items, parameter, page, per_page));
  }

  auto app = vaxo_tasks::current_app();
  if (!app || !background_task::is_worker_available(*app)) {
    auto fetch = tasks::get_items_from_project_process(organization, number, auth_scheme, cache_service, key);
    return answer_pair(tasks::process_items_from_project_request(fetch.items, parameter, page, per_page, fetch.error));
  }
  // The job's own credential, one per listing: the workers keep it while the job runs and remove
  // it when it has finished.
  JobCredential credential(*app, cache_service,
                           vaxo_core::CacheService::build_key(GITHUB_PROJECTS_CACHE_KEY, "item_auth", organization,
                                                              number, digest, vaxo_core::uuid4()),
                           common::serialize_cache_data(token), GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS);
  const auto job = app->delay(tasks::kGetItemsFromProjectTaskName,
                              Json::array({organization, number, credential.key(), key, vaxo_model::dump(parameter),
                                           page, per_page}),
                              &credential.lease(), waiting);
  credential.queued();
  if (!waiting) return std::nullopt;
  return answer_pair(app->wait(job));
}

Json get_project_item(const std::string& organization, std::int64_t project_number, std::int64_t item_id,
                      const auth::AuthenticationScheme& auth_scheme, vaxo_core::CacheService* cache_service,
                      bool force_new) {
  std::optional<std::string> key;
  if (cache_service) {
    key = vaxo_core::CacheService::build_key(GITHUB_PROJECTS_CACHE_KEY, "item_detail", organization, project_number,
                                             item_id, token_digest(auth_scheme));
    if (!force_new) {
      if (auto cached = _get_cached_data(*cache_service, *key, "project item")) return std::move(*cached);
    }
  }
  auto answer = send_request_to_github(auth_scheme, item_path(organization, project_number, item_id), Json::object(),
                                       Json::object());
  if (cache_service && key) store_project_entry(*cache_service, *key, answer.data);
  return std::move(answer.data);
}

std::int64_t _get_issue_or_pull_request_id(const std::string& organization, const std::string& repository,
                                           std::int64_t content_number, const std::string& content_type,
                                           const auth::AuthenticationScheme& auth_scheme) {
  Json data;
  if (content_type == "Issue") {
    data = get_issue(organization, repository, content_number, auth_scheme).data;
  } else if (content_type == "PullRequest") {
    data = get_pull_request(organization, repository, content_number, auth_scheme).data;
  } else {
    throw vaxo_core::ValueError("Invalid content type");
  }
  auto id = data.is_object() ? data.find("id") : data.end();
  if (id == data.end() || !id->is_number_integer() || id->get<std::int64_t>() == 0) {
    throw vaxo_core::ValueError("Issue or pull request not found");
  }
  return id->get<std::int64_t>();
}

Json add_item_to_project(const std::string& organization, std::int64_t project_number, const std::string& repository,
                         std::int64_t content_number, const std::string& content_type,
                         const auth::AuthenticationScheme& auth_scheme) {
  const std::int64_t content_id =
      _get_issue_or_pull_request_id(organization, repository, content_number, content_type, auth_scheme);
  const std::string number = std::to_string(project_number);
  Json body = Json::object();
  body["type"] = content_type;
  body["id"] = content_id;
  return send_request_to_github(auth_scheme, github_path({"orgs", organization, "projectsV2", number, "items"}),
                                Json::object(), body, {.method = "POST"})
      .data;
}

Json update_project_item(const std::string& organization, std::int64_t project_number, std::int64_t item_id,
                         const Json& fields, const auth::AuthenticationScheme& auth_scheme) {
  const std::string path = item_path(organization, project_number, item_id);
  Json body = Json::object();
  body["fields"] = fields;
  try {
    return send_request_to_github(auth_scheme, path, Json::object(), body, {.method = "PATCH"}).data;
  } catch (const std::exception& error) {
    spdlog::warn("Failed to update fields for item {}: {}", item_id, error.what());
    throw;
  }
}

}  // namespace vaxo_server_plugins::github::helper
