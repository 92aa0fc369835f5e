// The single-item operations of helper/projects: read, add, update.
#include <spdlog/spdlog.h>

#include <string>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/issues.h"
#include "vaxo_server_plugins/github/helper/projects.h"
#include "vaxo_server_plugins/github/helper/projects_internal.h"
#include "vaxo_server_plugins/github/helper/pull_requests.h"

namespace vaxo_server_plugins::github::helper {

namespace {

std::string item_path(const std::string& organization, std::int64_t project_number, std::int64_t item_id) {
  const std::string number = std::to_string(project_number);
  const std::string item = std::to_string(item_id);
  return github_path({"orgs", organization, "projectsV2", number, "items", item});
}

}  // namespace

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
