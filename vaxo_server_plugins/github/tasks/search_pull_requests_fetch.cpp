// The fetch job of the pull-request search: one repository's pull requests (and Projects
// details when asked) from the caller's cache entries or from GitHub.
#include <string>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/text.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/gql/pull_request.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_records.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_task.h"

namespace vaxo_server_plugins::github::tasks {

namespace {

const std::shared_ptr<spdlog::logger>& fetch_logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.github.tasks.search_pull_requests_task");
  return l;
}

std::optional<std::string> text_parameter(const Json& parameters, const char* key) {
  const auto it = parameters.find(key);
  if (it == parameters.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A stored entry, decoded; none when absent or empty (a stored "[]" is an entry).
// A guard that catches every error has seen one: past the job's soft limit the job ends here
// instead of passing a cut-short read off as a repository's failure.
void end_job_past_soft_limit() { vaxo_core::check_soft_time_limit(); }

}  // namespace

namespace search_pull_requests_task {

std::pair<Json, std::optional<std::string>> _get_repository_pull_requests(const client::GithubRestClient& github,
                                                                          vaxo_core::CacheService& cache,
                                                                          const std::string& encrypted_token,
                                                                          const std::string& repository,
                                                                          const Json& parameters) {
  try {
    const Json fetch_parameters = _get_fetch_repo_parameters(parameters);
    const std::string key = create_search_pull_request_key(encrypted_token, repository, parameters);
    if (auto hit = helper::read_search_entry(cache, key)) return {std::move(*hit), std::nullopt};

    const auto repo = github.get_repo(repository);
    Json records = Json::array();
    github.for_each_pull_request(repo, text_parameter(fetch_parameters, "state"),
                                 text_parameter(fetch_parameters, "sort"),
                                 text_parameter(fetch_parameters, "direction"),
                                 [&](const Json& raw_pr) { records.push_back(_extract_cacheable_pr_fields(raw_pr, repository)); });
    vaxo_core::check_soft_time_limit();
    cache.set(key, common::serialize_cache_data(records), GITHUB_PULL_REQUESTS_DEFAULT_TTL);
    return {std::move(records), std::nullopt};
  } catch (const vaxo_core::SoftTimeLimitExceeded&) {
    throw;
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // a part of the host failing (the cache's Redis) is no failure of the repository's
  } catch (const std::exception& error) {
    end_job_past_soft_limit();
    fetch_logger()->error("Error retrieving pull requests for {}: {}", repository, error.what());
    return {Json::array(), std::string(error.what())};
  }
}

std::pair<Json, std::optional<std::string>> _get_repository_prs_project_details(
    const auth::AuthenticationScheme& auth_scheme, vaxo_core::CacheService& cache, const std::string& encrypted_token,
    const std::string& repository) {
  try {
    const std::string key = create_search_pull_request_project_details_key(encrypted_token, repository);
    if (auto hit = helper::read_search_entry(cache, key)) return {std::move(*hit), std::nullopt};

    const auto parts = vaxo_core::split(repository, '/');
    if (parts.size() != 2) {
      throw vaxo_core::ValueError("A repository full name must be \"owner/name\": \"" + repository + "\"");
    }
    const auto pulls = gql::gql_get_all_pull_request_project_details(auth_scheme, parts[0], parts[1]);
    vaxo_json::ObjectBuilder by_number(pulls.size());
    for (const auto& pull : pulls) {
      if (!pull) continue;  // a null node names no pull request
      by_number.set(std::to_string(pull->number), pull->project_details ? pull->project_details->to_json() : Json());
    }
    Json details = by_number.take();
    vaxo_core::check_soft_time_limit();
    cache.set(key, common::serialize_cache_data(details), GITHUB_PULL_REQUESTS_DEFAULT_TTL);
    return {std::move(details), std::nullopt};
  } catch (const vaxo_core::SoftTimeLimitExceeded&) {
    throw;
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // a part of the host failing (the cache's Redis) is no failure of the repository's
  } catch (const std::exception& error) {
    end_job_past_soft_limit();
    fetch_logger()->error("Error getting project details for {}: {}", repository, error.what());
    return {Json::object(), std::string(error.what())};
  }
}

}  // namespace search_pull_requests_task

Json fetch_repo_pull_requests_data(vaxo_tasks::TaskApp& app, const FetchRepoPullRequestsDataArgs& args) {
  if (!app.cache_service) throw vaxo_core::ServiceUnavailableError("The task queue has no cache service");
  auto& cache = *app.cache_service;
  const std::string token = helper::read_job_token(app, cache, args.auth_key);
  const auth::BearerTokenAuthentication credential(token);
  const client::GithubRestClient github(token);

  Json project_details = Json::object();
  std::optional<std::string> project_details_error;
  if (args.query_project_details) {
    std::tie(project_details, project_details_error) = search_pull_requests_task::_get_repository_prs_project_details(
        credential, cache, args.encrypted_token, args.repository);
  }
  auto [pull_requests, pull_requests_error] = search_pull_requests_task::_get_repository_pull_requests(
      github, cache, args.encrypted_token, args.repository, args.parameters);

  Json error;
  if (pull_requests_error && !pull_requests_error->empty()) {
    error = std::move(*pull_requests_error);
  } else if (project_details_error) {
    error = std::move(*project_details_error);
  }
  Json result = Json::array();
  result.push_back(args.repository);
  result.push_back(std::move(pull_requests));  // an initializer list would copy the records
  result.push_back(std::move(project_details));
  result.push_back(std::move(error));
  return result;
}

}  // namespace vaxo_server_plugins::github::tasks
