// The fetch job of the issue search: one repository's issues (and on request their Project
// details) from the host cache or from GitHub, cached per caller, repository and parameters.
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <tuple>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/gql/issue.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/tasks/arguments.h"
#include "vaxo_server_plugins/github/tasks/search_issues_task.h"

namespace vaxo_server_plugins::github::tasks {

namespace {

// The value under `key`, or null when absent.
Json value_or_null(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// The member `key` of the object under `parent` when that is a non-empty object, else null.
Json nested_or_null(const Json& object, const char* parent, const char* key) {
  const auto it = object.find(parent);
  if (it == object.end() || !it->is_object() || it->empty()) return nullptr;
  return value_or_null(*it, key);
}

// `key` of every element of the list under `list_key` (absent: none).
Json names_of(const Json& object, const char* list_key, const char* key) {
  Json names = Json::array();
  const auto it = object.find(list_key);
  if (it == object.end()) return names;
  if (!it->is_array()) throw std::invalid_argument(std::string("The issue's \"") + list_key + "\" is no list");
  for (const Json& element : *it) {
    if (!element.is_object()) throw std::invalid_argument(std::string("The issue's \"") + list_key + "\" holds a non-object");
    names.push_back(value_or_null(element, key));
  }
  return names;
}

// GitHub's "since": the instant in UTC, "YYYY-MM-DDTHH:MM:SSZ" (a zone-less value is UTC).
std::string github_since(const Json& since) {
  if (!since.is_string()) throw std::invalid_argument("The search's \"since\" must be an ISO 8601 date-time");
  return vaxo_core::strftime(vaxo_core::parse_iso8601(since.get_ref<const std::string&>()).to_utc(),
                             "%Y-%m-%dT%H:%M:%SZ");
}

std::string joined_labels(const Json& labels) {
  if (labels.is_string()) return labels.get<std::string>();
  std::string text;
  bool first = true;
  for (const Json& label : labels) {
    if (!first) text += ',';
    first = false;
    text += label.is_string() ? label.get<std::string>() : label.dump();
  }
  return text;
}

// The listing's query from the normalised parameters, in their order; keys GitHub's listing
// does not know are not sent.
Json listing_query(const Json& normalised) {
  Json query = vaxo_core::object_with_capacity(normalised.size());
  for (const auto& [key, value] : normalised.items()) {
    if (key == "since") {
      query["since"] = github_since(value);
    } else if (key == "labels") {
      query["labels"] = joined_labels(value);
    } else if (key == "sort" || key == "direction" || key == "state" || key == "creator" || key == "assignee" ||
               key == "milestone") {
      query[key] = value;
    }
  }
  return query;
}

}  // namespace

namespace search_issues_task {

Json _extract_cacheable_issue_fields(const Json& raw_issue, const std::string& repository) {
  if (!raw_issue.is_object()) throw std::invalid_argument("An issue of the listing is no object");
  Json record = vaxo_core::object_with_capacity(14);
  record["repository"] = repository;
  record["number"] = value_or_null(raw_issue, "number");
  record["title"] = value_or_null(raw_issue, "title");
  record["creator"] = nested_or_null(raw_issue, "user", "login");
  record["body"] = value_or_null(raw_issue, "body");
  record["state"] = value_or_null(raw_issue, "state");
  record["url"] = value_or_null(raw_issue, "html_url");
  record["labels"] = names_of(raw_issue, "labels", "name");
  record["milestone"] = nested_or_null(raw_issue, "milestone", "title");
  record["comments"] = value_or_null(raw_issue, "comments");
  record["assignee"] = nested_or_null(raw_issue, "assignee", "login");
  record["assignees"] = names_of(raw_issue, "assignees", "login");
  record["created_at"] = value_or_null(raw_issue, "created_at");
  record["updated_at"] = value_or_null(raw_issue, "updated_at");
  return record;
}

void _fetch_repo_issues(const client::GithubRestClient& github, const std::string& repository,
                        const Json& parameters, const std::function<void(const Json&)>& each) {
  const auto found = github.get_repo(repository);
  const Json query = listing_query(_get_fetch_repo_parameters(parameters));
  const std::string full_name = found.full_name();
  const auto slash = full_name.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("GitHub gave a repository name without an owner");
  const std::string_view name(full_name);
  github.for_each_item(helper::github_path({"repos", name.substr(0, slash), name.substr(slash + 1), "issues"}), query,
                       each);
}

std::pair<Json, std::optional<std::string>> _get_repository_issues(vaxo_core::CacheService& cache,
                                                                   const client::GithubRestClient& github,
                                                                   const std::string& encrypted_token,
                                                                   const std::string& repository,
                                                                   const Json& parameters) {
  try {
    const std::string key = create_search_issue_key(encrypted_token, repository, parameters);
    if (auto hit = helper::read_search_entry(cache, key)) {
      spdlog::debug("Using cached issues for {}", repository);
      return {std::move(*hit), std::nullopt};
    }
    Json issues = Json::array();
    _fetch_repo_issues(github, repository, parameters, [&](const Json& raw_issue) {
      if (raw_issue.is_object() && raw_issue.contains("pull_request")) return;
      issues.push_back(_extract_cacheable_issue_fields(raw_issue, repository));
    });
    vaxo_core::check_soft_time_limit();  // a listing cut short by the limit is never cached
    cache.set(key, common::serialize_cache_data(issues), GITHUB_ISSUES_DEFAULT_TTL);
    return {std::move(issues), std::nullopt};
  } catch (const vaxo_core::SoftTimeLimitExceeded&) {
    throw;
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // a part of the host failing (the cache's Redis) is no failure of the repository's
  } catch (const std::exception& e) {
    vaxo_core::check_soft_time_limit();  // an error the passed limit caused is the limit's
    spdlog::error("Error retrieving issues for {}: {}", repository, e.what());
    return {Json::array(), std::string(e.what())};
  }
}

std::pair<Json, std::optional<std::string>> _get_repository_issues_project_details(
    vaxo_core::CacheService& cache, const auth::AuthenticationScheme& auth_scheme, const std::string& encrypted_token,
    const std::string& repository) {
  try {
    const std::string key = create_search_issue_project_details_key(encrypted_token, repository);
    if (auto hit = helper::read_search_entry(cache, key)) {
      spdlog::debug("Using cached project details for {}", repository);
      return {std::move(*hit), std::nullopt};
    }
    const auto slash = repository.find('/');
    if (slash == std::string::npos || repository.find('/', slash + 1) != std::string::npos) {
      throw std::invalid_argument("The repository must be \"owner/name\": \"" + repository + "\"");
    }
    Json details = Json::object();
    for (const auto& record :
         gql::gql_get_all_issues_project_details(auth_scheme, repository.substr(0, slash), repository.substr(slash + 1))) {
      if (!record) continue;
      details[std::to_string(record->number)] =
          record->project_details ? record->project_details->to_json() : Json(nullptr);
    }
    vaxo_core::check_soft_time_limit();
    cache.set(key, common::serialize_cache_data(details), GITHUB_ISSUES_DEFAULT_TTL);
    return {std::move(details), std::nullopt};
  } catch (const vaxo_core::SoftTimeLimitExceeded&) {
    throw;
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // a part of the host failing (the cache's Redis) is no failure of the repository's
  } catch (const std::exception& e) {
    vaxo_core::check_soft_time_limit();
    spdlog::error("Error getting project details for {}: {}", repository, e.what());
    return {Json::object(), std::string(e.what())};
  }
}

}  // namespace search_issues_task

Json fetch_repo_issues_data(vaxo_tasks::TaskContext& ctx, const Json& args) {
  const std::string auth_key = required_text_argument(args, 0, "auth_key");
  const std::string encrypted_token = required_text_argument(args, 1, "encrypted_token");
  const std::string repository = required_text_argument(args, 2, "repository");
  const Json& parameters = required_job_argument(args, 3, "parameters");
  if (!parameters.is_object()) throw std::invalid_argument("Job argument must be an object: parameters");
  const Json* flag = job_argument(args, 4, "query_project_details");
  const bool query_project_details = flag && !flag->is_null() && flag_argument(*flag, "query_project_details");
  if (!ctx.app.cache_service) throw vaxo_core::ServiceUnavailableError("The task application has no cache service");
  auto& cache = *ctx.app.cache_service;

  const std::string token = helper::read_job_token(ctx.app, cache, auth_key);
  const auth::BearerTokenAuthentication auth_scheme(token);
  const client::GithubRestClient github(token);

  Json project_details = Json::object();
  std::optional<std::string> project_details_error;
  if (query_project_details) {
    std::tie(project_details, project_details_error) =
        search_issues_task::_get_repository_issues_project_details(cache, auth_scheme, encrypted_token, repository);
  }
  auto [issues, issues_error] =
      search_issues_task::_get_repository_issues(cache, github, encrypted_token, repository, parameters);
  const auto& error = issues_error && !issues_error->empty() ? issues_error : project_details_error;
  return Json::array(
      {repository, std::move(issues), std::move(project_details), error ? Json(*error) : Json(nullptr)});
}

}  // namespace vaxo_server_plugins::github::tasks
