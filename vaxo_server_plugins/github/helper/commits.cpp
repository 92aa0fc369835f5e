#include "vaxo_server_plugins/github/helper/commits.h"

#include "vaxo_core/cache_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/background_task/utils.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/tasks/get_all_pr_commits_task.h"
#include "vaxo_server_plugins/github/utils/commit.h"

namespace vaxo_server_plugins::github::helper {

namespace {

// Seconds of each callback POST made by the merge job.
constexpr int kCallbackTimeoutSeconds = 5;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.github.helper.commits");
  return l;
}

CommitSearchAnswer _get_is_processing_result(const std::vector<std::string>& resolved_repos,
                                             std::vector<std::string> errors) {
  Json processing = Json::object();
  processing["repositories"] = resolved_repos;
  processing["total_commits"] = 0;
  processing["commits"] = Json::array();
  processing["is_processing"] = true;
  return {std::move(processing), std::move(errors)};
}

// The result answer; the callback URLs stored under the search's key are taken (read and
// removed in one step, so that one result reaches them once) and receive
// {"data": [result, errors]}.
CommitSearchAnswer _get_result(const std::vector<std::string>& resolved_repos, const Json& commits_data,
                               std::vector<std::string> errors, bool summarize, vaxo_core::CacheService& cache_service,
                               const entities::SearchFilters& search_filters) {
  static const auto deliver = common::with_callbacks(
      [](const std::vector<std::string>& repos, const Json& commits, std::vector<std::string> errs, bool summary,
         vaxo_core::CacheService& cache, const entities::SearchFilters& filters) {
        auto urls = common::take_callback_urls(cache, utils::generate_search_commit_key(repos, filters));
        return std::pair{utils::get_wrapped_result(repos, commits, std::move(errs), summary), std::move(urls)};
      },
      [] {
        // The answer is the request's: its deliveries go to the callback sender.
        common::CallbackOptions options;
        options.background = true;
        return options;
      }());
  return deliver(resolved_repos, commits_data, std::move(errors), summarize, cache_service, search_filters);
}

// Runs the collection job of one repository in this thread, its credential written again
// before each run, and reads back what it stored. On any failure the repository's entry is
// removed and the error raised again.
void _get_pr_commits_sync(vaxo_tasks::TaskApp& app, vaxo_core::CacheService& cache_service,
                          entities::CommitSearchContext& context, const JobCredential& credential,
                          const std::string& context_id) {
  logger()->info("Processing search_commits synchronously");
  const std::string key = context.cache_key();
  try {
    const auto run = app.apply(tasks::kGetAllPrCommitsTaskName,
                               tasks::PrCommitsTaskArgs{context_id, context.repository, context.filters}.to_json(),
                               &credential.lease());
    const auto outcome = run.outcome();
    if (outcome.state == vaxo_tasks::TaskState::Failure) vaxo_tasks::raise_failure(outcome);
    if (auto failure = tasks::collection_error(outcome.result)) throw vaxo_tasks::TaskFailedError(*failure);
    const auto stored = cache_service.get(key);
    Json commits = stored ? common::deserialize_cache_data(*stored) : Json();
    if (!commits.is_array()) throw std::runtime_error("No readable commits were stored for " + context.repository);
    context.processed_commits.assign(std::make_move_iterator(commits.begin()), std::make_move_iterator(commits.end()));
    context.is_processing = false;
  } catch (const std::exception& error) {
    cache_service.delete_(key);
    logger()->error("Error retrieving PR commits from {}: {}", context.repository, error.what());
    throw;
  }
}

// The in-request road: every repository not cached yet is collected here, one after another,
// once however often the search names it (its commits, or its error, stand at each place naming
// it). All the collections share the job's soft time limit, retries and their delays included:
// past it the search ends with the limit's error (504) and no further repository is collected. A
// part of the host failing (the cache's Redis, the server stopping) ends the search with its
// InfrastructureError (503) rather than become a repository's error.
CommitSearchAnswer _process_repository_commits_sync(vaxo_tasks::TaskApp& app, const JobCredential& credential,
                                                    const std::string& context_id,
                                                    const std::vector<std::string>& resolved_repos,
                                                    vaxo_core::CacheService& cache_service,
                                                    const entities::SearchFilters& filters, bool summarize) {
  const auto distinct = distinct_repositories(resolved_repos);
  std::vector<Json> lists(distinct.names.size(), Json::array());
  std::vector<std::optional<std::string>> failures(distinct.names.size());
  bool is_processing = false;
  std::optional<vaxo_core::ScopedSoftTimeLimit> family(std::in_place,
                                                       app.soft_time_limit(tasks::kGetAllPrCommitsTaskName));
  for (std::size_t i = 0; i < distinct.names.size(); ++i) {
    const std::string& repository = distinct.names[i];
    try {
      auto [repo_is_processing, cached_data] = utils::get_cached_data(cache_service, repository, filters);
      if (repo_is_processing) {
        is_processing = true;
        continue;
      }
      if (cached_data) {
        lists[i] = std::move(*cached_data);
      } else {
        entities::CommitSearchContext context{repository, filters};
        _get_pr_commits_sync(app, cache_service, context, credential, context_id);
        for (auto& commit : context.processed_commits) lists[i].push_back(std::move(commit));
      }
      logger()->info("Retrieved {} commits from {}", lists[i].size(), repository);
    } catch (const vaxo_core::InfrastructureError&) {
      throw;
    } catch (const std::exception& error) {
      vaxo_core::check_soft_time_limit();  // past the shared limit the whole search ends
      failures[i] = error.what();
      logger()->error("Error processing repository {}: {}", repository, error.what());
    }
  }
  family.reset();
  std::vector<std::string> errors;
  for (std::size_t k = 0; k < resolved_repos.size(); ++k) {
    if (const auto& failure = failures[distinct.places[k]]) {
      errors.push_back("Error processing repository " + resolved_repos[k] + ": " + *failure);
    }
  }
  Json all_commits = utils::placed_lists(std::move(lists), distinct.places);
  if (is_processing) {
    logger()->info("Processing commits - cache miss, processing in progress");
    return _get_is_processing_result(resolved_repos, std::move(errors));
  }
  logger()->info("Processing commits - returning cached results");
  return _get_result(resolved_repos, all_commits, std::move(errors), summarize, cache_service, filters);
}

// The queued road: one collection job per repository, then the merge job.
CommitSearchAnswer _handle_search_repository_execution_mode(vaxo_tasks::TaskApp& app, JobCredential& credential,
                                                            const std::string& context_id,
                                                            const std::vector<std::string>& resolved_repos,
                                                            const entities::SearchFilters& filters, bool summarize,
                                                            bool waiting) {
  // One collection job per repository however often the search names it.
  const auto distinct = distinct_repositories(resolved_repos);
  std::vector<vaxo_tasks::Signature> group;
  group.reserve(distinct.names.size());
  for (const auto& repository : distinct.names) {
    group.push_back(tasks::get_all_pr_commits_task_signature(context_id, repository, filters));
  }
  const auto merge = tasks::handle_chord_result_signature(resolved_repos, filters, summarize, kCallbackTimeoutSeconds);
  auto value = run_search_chord(app, group, merge, true, waiting, credential, distinct.places);
  if (!value) return _get_is_processing_result(resolved_repos, {});
  // The merge job answers the pair [result map, errors].
  if (!value->is_array() || value->size() != 2 || !(*value)[0].is_object() || !(*value)[1].is_array()) {
    throw std::runtime_error("The commit search's merge job gave an unexpected result");
  }
  std::vector<std::string> errors;
  for (const auto& error : (*value)[1]) errors.push_back(error.is_string() ? error.get<std::string>() : error.dump());
  return {std::move((*value)[0]), std::move(errors)};
}

}  // namespace

CommitSearchAnswer search_repository_commits(const auth::AuthenticationScheme& auth_scheme,
                                             const SearchRepositoryCommitsOptions& options) {
  if (options.cache_service == nullptr) throw vaxo_core::ValueError("cache_service is required");
  return search_repository_commits(github_task_app(), auth_scheme, options);
}

CommitSearchAnswer search_repository_commits(vaxo_tasks::TaskApp& app, const auth::AuthenticationScheme& auth_scheme,
                                             const SearchRepositoryCommitsOptions& options) {
  const bool has_callback_urls = options.callback_urls && !options.callback_urls->empty();
  const bool waiting = !has_callback_urls && options.waiting.value_or(false);
  if (options.cache_service == nullptr) throw vaxo_core::ValueError("cache_service is required");
  auto& cache_service = *options.cache_service;

  // The jobs read the caller's credential from here; it lives as long as they run and is
  // removed when the search ends (by the worker that ends a queued search).
  const std::string context_id = vaxo_core::uuid4();
  JobCredential credential(app, cache_service, auth_cache_key(context_id), auth_scheme.to_json(), AUTH_CACHE_TTL);

  const client::GithubRestClient client(auth_scheme.get_token());
  const entities::SearchFilters filters{options.author, convert_to_datetime(options.since),
                                        convert_to_datetime(options.until), options.fields};

  // The repository entries are shared by all callers: only repositories that this caller's
  // credential can read are searched.
  std::vector<std::string> resolved_repos;
  for (const auto& repository : get_repository_objects(client, options.repositories)) {
    resolved_repos.push_back(repository.full_name());
  }
  if (resolved_repos.empty()) throw vaxo_core::ValueError("No repositories specified or could be resolved");

  if (has_callback_urls) {
    const long long ttl = app.config_service ? common::callback_urls_ttl(*app.config_service)
                                             : common::DEFAULT_CALLBACK_URLS_TTL;
    common::save_callback_urls(cache_service, utils::generate_search_commit_key(resolved_repos, filters),
                               *options.callback_urls, ttl);
  }

  auto [is_processing, cached_commits] = utils::get_all_cached_data(cache_service, resolved_repos, filters);
  if (is_processing) return _get_is_processing_result(resolved_repos, {});
  if (cached_commits) {
    return _get_result(resolved_repos, *cached_commits, {}, options.summarize, cache_service, filters);
  }

  if (!background_task::is_worker_available(app)) {
    return _process_repository_commits_sync(app, credential, context_id, resolved_repos, cache_service, filters,
                                            options.summarize);
  }
  return _handle_search_repository_execution_mode(app, credential, context_id, resolved_repos, filters,
                                                  options.summarize, waiting);
}

}  // namespace vaxo_server_plugins::github::helper
