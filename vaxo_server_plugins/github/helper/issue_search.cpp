#include "vaxo_server_plugins/github/helper/issue_search.h"

#include <algorithm>
#include <stdexcept>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/datetime.h"
#include "vaxo_server_plugins/background_task/utils.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/helper/query.h"

namespace vaxo_server_plugins::github::helper {

namespace {

template <class E>
std::string text_of(E value) {
  return std::string(vaxo_model::enum_text(value));
}

// The parameters every job gets, in this order, absent entries left out; date-times travel as
// ISO 8601 text.
Json build_github_query(const SearchIssuesOptions& options, const std::optional<DateTime>& since,
                        const std::optional<DateTime>& until, IssueOrderBy sort, model::Direction direction) {
  Json query = Json::object();
  if (since) query["since"] = vaxo_core::isoformat(*since);
  if (until) query["until"] = vaxo_core::isoformat(*until);
  put_if_set(query, "state", options.state);
  put_if_set(query, "creator", options.creator);
  query["sort"] = text_of(sort);
  query["direction"] = text_of(direction);
  put_if_set(query, "labels", options.labels);
  put_if_set(query, "assignee", options.assignee);
  put_if_set(query, "milestone", options.milestone);
  return query;
}

}  // namespace

std::vector<IssueFields> _resolve_search_issues_fields(const std::optional<std::vector<IssueFields>>& fields) {
  if (!fields || fields->empty()) return {tasks::CORE_FIELDS.begin(), tasks::CORE_FIELDS.end()};
  std::vector<IssueFields> resolved = *fields;
  if (std::find(resolved.begin(), resolved.end(), IssueFields::URL) == resolved.end()) {
    resolved.push_back(IssueFields::URL);
  }
  return resolved;
}

std::vector<std::string> _resolve_search_issues_repositories(
    const client::GithubRestClient& github, const std::optional<std::vector<std::string>>& repositories) {
  return resolve_search_repositories(github, repositories);
}

std::optional<Json> _get_repository_issues_and_project_details(vaxo_core::CacheService& cache_service,
                                                               const std::vector<std::string>& repositories,
                                                               const std::string& encrypted_token,
                                                               const Json& parameters, bool require_project_details) {
  try {
    Json results = Json::array();
    for (const auto& repository : repositories) {
      auto issues =
          read_search_entry(cache_service, tasks::create_search_issue_key(encrypted_token, repository, parameters));
      if (!issues) return std::nullopt;
      Json project_details = Json::object();
      if (require_project_details) {
        auto details =
            read_search_entry(cache_service,
                              tasks::create_search_issue_project_details_key(encrypted_token, repository));
        if (!details) return std::nullopt;
        if (!details->empty()) project_details = std::move(*details);
      }
      results.push_back(Json::array({repository, std::move(*issues), std::move(project_details), nullptr}));
    }
    return results;
  } catch (const std::exception&) {
    return std::nullopt;  // whatever went wrong, the jobs read the data again
  }
}

std::optional<std::pair<Json, Json>> search_issues(const auth::AuthenticationScheme& auth_scheme,
                                                   vaxo_core::CacheService& cache_service,
                                                   const SearchIssuesOptions& options) {
  return split_search_answer(search_issues_answer(auth_scheme, cache_service, options));
}

std::optional<MergeAnswer> search_issues_answer(const auth::AuthenticationScheme& auth_scheme,
                                                vaxo_core::CacheService& cache_service,
                                                const SearchIssuesOptions& options) {
  const std::string token = auth_scheme.get_token();
  const std::string encrypted_token = vaxo_core::sha512_hex(token);
  const IssueOrderBy sort = options.sort.value_or(IssueOrderBy::UPDATED);
  const model::Direction direction = options.direction.value_or(model::Direction::DESC);
  const bool has_callbacks = options.callback_urls && !options.callback_urls->empty();
  const bool waiting = !has_callbacks && options.waiting.value_or(false);

  const client::GithubRestClient github(token);
  const auto repositories = _resolve_search_issues_repositories(github, options.repositories);
  const auto since = convert_to_datetime(options.since);
  const auto until = convert_to_datetime(options.until);
  const Json github_query = build_github_query(options, since, until, sort, direction);
  const auto fields = _resolve_search_issues_fields(options.fields);
  const bool require_project_details =
      std::find(fields.begin(), fields.end(), IssueFields::PROJECT_DETAILS) != fields.end();

  auto& app = github_task_app();
  const auto merge = tasks::process_repo_issues_signature(fields, github_query, options.summarize, options.callback_urls);

  if (auto cached = _get_repository_issues_and_project_details(cache_service, repositories, encrypted_token,
                                                               github_query, require_project_details)) {
    return MergeAnswer{app.run_inline(merge.task, vaxo_tasks::merge_arguments(std::move(*cached), merge.args)),
                       std::nullopt};
  }

  const std::string auth_key =
      vaxo_core::CacheService::build_key(GITHUB_ISSUES_CACHE_KEY, "search_issue_auth", encrypted_token);
  store_job_credential(app, cache_service, auth_key, common::serialize_cache_data(token), GITHUB_ISSUES_DEFAULT_TTL);

  std::vector<vaxo_tasks::Signature> group;
  group.reserve(repositories.size());
  for (const auto& repository : repositories) {
    group.push_back(tasks::fetch_repo_issues_data_signature(auth_key, encrypted_token, repository, github_query,
                                                            require_project_details));
  }
  return run_search_chord_answer(app, group, merge, background_task::is_worker_available(app), waiting);
}

}  // namespace vaxo_server_plugins::github::helper
