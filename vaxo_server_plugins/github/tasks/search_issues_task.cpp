#include "vaxo_server_plugins/github/tasks/search_issues_task.h"

#include <stdexcept>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/datetime.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/model/common.h"

#include "vaxo_server_plugins/github/tasks/tasks.h"

namespace vaxo_server_plugins::github::tasks {

namespace {

// The text form the digest gives a date-time ("2024-05-01 00:00:00[.ffffff][+HH:MM]"); the
// parameters carry it as ISO 8601 text.
void write_datetime_as_text(Json& parameters, const char* key) {
  const auto it = parameters.find(key);
  if (it == parameters.end() || !it->is_string()) return;
  *it = vaxo_core::isoformat(vaxo_core::parse_iso8601(it->get_ref<const std::string&>()), ' ');
}

}  // namespace

namespace search_issues_task {

Json _get_fetch_repo_parameters(const Json& parameters) {
  if (!parameters.is_object()) throw std::invalid_argument("The search parameters must be an object");
  Json normalised = parameters;
  normalised["sort"] = std::string(vaxo_model::enum_text(IssueOrderBy::CREATED));
  normalised["direction"] = std::string(vaxo_model::enum_text(helper::model::Direction::ASC));
  normalised.erase("until");
  return normalised;
}

}  // namespace search_issues_task

std::string create_search_issue_key(std::string_view encrypted_token, std::string_view repository,
                                    const Json& parameters) {
  Json normalised = search_issues_task::_get_fetch_repo_parameters(parameters);
  write_datetime_as_text(normalised, "since");
  const std::string digest = vaxo_core::sha512_hex(vaxo_core::python_json_dumps(normalised));
  return vaxo_core::CacheService::build_key(GITHUB_ISSUES_CACHE_KEY, "search_issue_repo_issue", encrypted_token,
                                            repository, digest);
}

std::string create_search_issue_project_details_key(std::string_view encrypted_token, std::string_view repository) {
  return vaxo_core::CacheService::build_key(GITHUB_ISSUES_CACHE_KEY, "search_issue_repo_project_details",
                                            encrypted_token, repository);
}

vaxo_tasks::Signature fetch_repo_issues_data_signature(const std::string& auth_key, const std::string& encrypted_token,
                                                       const std::string& repository, const Json& parameters,
                                                       bool query_project_details) {
  return vaxo_tasks::signature(kFetchRepoIssuesDataTask,
                               Json::array({auth_key, encrypted_token, repository, parameters, query_project_details}));
}

vaxo_tasks::Signature process_repo_issues_signature(const std::vector<IssueFields>& fields, const Json& parameters,
                                                    bool summarize,
                                                    const std::optional<std::vector<std::string>>& callback_urls,
                                                    const std::optional<std::vector<std::string>>& repositories) {
  Json field_texts = Json::array();
  for (const auto field : fields) field_texts.push_back(std::string(vaxo_model::enum_text(field)));
  Json urls = callback_urls ? Json(*callback_urls) : Json(nullptr);
  Json args = Json::array({std::move(field_texts), parameters, summarize, std::move(urls)});
  if (repositories) args.push_back(*repositories);
  return vaxo_tasks::signature(kProcessRepoIssuesTask, std::move(args));
}

}  // namespace vaxo_server_plugins::github::tasks

namespace vaxo_server_plugins::github::tasks {

// Neither job is retried: a fetch reports its repository's failure in its result, and a failed
// merge or a fetch without its credential fails the search. The merge reads the fetch results
// one at a time.
void register_search_issues_tasks(vaxo_tasks::TaskRegistry& registry) {
  registry.add(kFetchRepoIssuesDataTask, fetch_repo_issues_data, vaxo_tasks::RetryPolicy{});
  registry.add(kProcessRepoIssuesTask, process_repo_issues, vaxo_tasks::RetryPolicy{},
               vaxo_tasks::TaskOptions{.members_one_by_one = true});
}

}  // namespace vaxo_server_plugins::github::tasks
