/*
 * Lists, reads and searches GitHub pull requests for one caller. The listing and the single read
 * each send one request straight to GitHub. The search first turns its options into one parameters
 * object, which is both part of the cache keys and the input of the jobs, so cached and fetched
 * results answer the same question. It then tries to answer wholly from cache entries; if one is
 * missing, it stores the token for the jobs and starts one fetch job per distinct repository,
 * followed by a merge. The cached path runs that same merge task in the process, so both paths
 * build their answer the same way.
 */
#include "vaxo_server_plugins/github/helper/pull_requests.h"

#include <algorithm>
#include <string>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/background_task/utils.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/helper/pagination.h"
#include "vaxo_server_plugins/github/helper/query.h"

namespace vaxo_server_plugins::github::helper {

namespace {

// Media type that asks GitHub for the raw, text and HTML forms of each body; the listing sends it,
// the single read does not.
constexpr const char* kPullRequestFullJsonAccept = "application/vnd.github.full+json";

}  // namespace

std::pair<Json, Json> get_pull_requests(std::string_view owner, std::string_view repo,
                                        const auth::AuthenticationScheme& auth_scheme,
                                        const GetPullRequestsOptions& options) {
  const auto per_page = get_sanitized_per_page(options.per_page);
  const auto page = get_sanitized_page(options.page);
  // Room for the five filters and the two paging values. The same object is used for the request
  // and for the meta, so the pagination describes exactly the filters that were sent.
  Json params = vaxo_core::object_with_capacity(7);
  put_if_set(params, "state", options.state);
  put_if_set(params, "head", options.head);
  put_if_set(params, "base", options.base);
  put_if_set(params, "sort", options.sort);
  put_if_set(params, "direction", options.direction);
  params["per_page"] = per_page;
  params["page"] = page;
  const std::string path = github_path({"repos", owner, repo, "pulls"});
  GithubRequestOptions request;
  request.accept = kPullRequestFullJsonAccept;
  auto answer = send_request_to_github(auth_scheme, path, params, Json::object(), request);
  // An answer that is not a list counts as 0 items but is still returned as it came. The count is
  // taken here because the data is moved out in the return statement.
  const auto count = answer.data.is_array() ? static_cast<std::int64_t>(answer.data.size()) : 0;
  Json meta = create_github_pagination_meta(answer.pages, per_page, page, count, path, params, auth_scheme);
  return {std::move(answer.data), std::move(meta)};
}

entities::GithubAPIResponse get_pull_request(std::string_view owner, std::string_view repo, std::int64_t pull_number,
                                             const auth::AuthenticationScheme& auth_scheme) {
  const std::string number = std::to_string(pull_number);
  return send_request_to_github(auth_scheme, github_path({"repos", owner, repo, "pulls", number}), Json::object(),
                                Json::object());
}

// Builds the object that identifies a search in the cache keys. Equal searches must give equal
// objects here, or their entries would not be found again.
Json search_pull_requests_parameters(const SearchPullRequestsOptions& options) {
  const bool merged = options.merged.value_or(false);
  Json parameters = vaxo_core::object_with_capacity(9);
  put_if_set(parameters, "merged", options.merged);
  put_if_set(parameters, "draft", options.draft);
  put_if_set(parameters, "author", options.author);
  put_if_set(parameters, "labels", options.labels);
  put_if_set(parameters, "since", options.since);
  put_if_set(parameters, "until", options.until);
  put_if_set(parameters, "state", options.state);
  // A merged search overrides the caller's sort: merged = true with any other sort still gives
  // UPDATED. With merged false or unset, the caller's sort is used.
  put_if_set(parameters, "sort", merged ? std::optional(PrOrderBy::UPDATED) : options.sort);
  // The default is written out, so a search without a direction and one that asks for DESC share
  // their cache entries.
  put_if_set(parameters, "direction", std::optional(options.direction.value_or(model::Direction::DESC)));
  return parameters;
}

// None or an empty list gives NUMBER, TITLE and URL. A given list keeps its order, with URL added
// at the end when absent: {TITLE} becomes {TITLE, URL}.
std::vector<PullRequestFields> _resolve_search_pull_request_fields(
    const std::optional<std::vector<PullRequestFields>>& fields) {
  if (!fields || fields->empty()) return {PullRequestFields::NUMBER, PullRequestFields::TITLE, PullRequestFields::URL};
  std::vector<PullRequestFields> out = *fields;
  if (std::find(out.begin(), out.end(), PullRequestFields::URL) == out.end()) out.push_back(PullRequestFields::URL);
  return out;
}

std::vector<std::string> _resolve_search_pull_requests_repositories(
    const client::GithubRestClient& github, const std::optional<std::vector<std::string>>& repositories) {
  return resolve_search_repositories(github, repositories);
}

// All or nothing: with three repositories and the third missing from the cache, the two rows
// already read are dropped and the result is none. An empty repository list gives an empty array,
// which counts as fully cached.
std::optional<Json> _get_repository_pull_requests_and_project_details(vaxo_core::CacheService& cache_service,
                                                                      const std::string& encrypted_token,
                                                                      const std::vector<std::string>& repositories,
                                                                      const Json& parameters,
                                                                      bool require_project_details) {
  try {
    Json results = Json::array();
    for (const auto& repository : repositories) {
      auto pull_requests =
          read_search_entry(cache_service,
                            tasks::create_search_pull_request_key(encrypted_token, repository, parameters));
      if (!pull_requests) return std::nullopt;
      Json details = Json::object();
      if (require_project_details) {
        // This key does not include the parameters, so searches with different filters share one
        // project details entry per repository and token.
        const auto key = tasks::create_search_pull_request_project_details_key(encrypted_token, repository);
        auto read = read_search_entry(cache_service, key);
        if (!read) return std::nullopt;
        // An entry that is present but empty still counts as a hit; the row then keeps the empty
        // object.
        if (!read->empty()) details = std::move(*read);
      }
      results.push_back(Json::array({repository, std::move(*pull_requests), std::move(details), nullptr}));
    }
    return results;
  } catch (const std::exception&) {
    return std::nullopt;  // any failure counts as not cached: the jobs fetch again
  }
}

std::optional<std::pair<Json, Json>> search_pull_requests(const auth::AuthenticationScheme& auth_scheme,
                                                          vaxo_core::CacheService& cache_service,
                                                          const SearchPullRequestsOptions& options) {
  return split_search_answer(search_pull_requests_answer(auth_scheme, cache_service, options));
}

std::optional<MergeAnswer> search_pull_requests_answer(const auth::AuthenticationScheme& auth_scheme,
                                                       vaxo_core::CacheService& cache_service,
                                                       const SearchPullRequestsOptions& options) {
  const std::string token = auth_scheme.get_token();
  // Despite its name this is a one-way digest. It can stand in cache keys and job arguments, but
  // the token cannot be recovered from it, so the jobs need the credential stored further down.
  const std::string encrypted_token = vaxo_core::sha512_hex(token);
  // Callback URLs receive the result; the request then never waits for it.
  const bool has_callbacks = options.callback_urls && !options.callback_urls->empty();
  const bool waiting = !has_callbacks && options.waiting.value_or(false);
  const Json parameters = search_pull_requests_parameters(options);
  // The merge job refuses this search in any case; refuse it before a credential is stored or
  // a job is started, rather than answer "processing" for a search that can only fail.
  if (parameters.contains("merged") && !parameters.contains("since")) {
    // The test is for the key's presence, not its value, and it comes before the repositories are
    // resolved.
    throw vaxo_core::ValueError("Merged filter requires a 'since' date");
  }

  const client::GithubRestClient github(token);
  const auto repositories = _resolve_search_pull_requests_repositories(github, options.repositories);
  const auto fields = _resolve_search_pull_request_fields(options.fields);
  // Project details are read or fetched only when the caller names that field; the default fields
  // do not include it.
  const bool require_project_details =
      std::find(fields.begin(), fields.end(), PullRequestFields::PROJECT_DETAILS) != fields.end();

  // Each repository is read and fetched once however often the search names it; its result
  // stands at each place naming it, under that place's spelling.
  const auto distinct = distinct_repositories(repositories);
  const auto spellings = distinct.respelled ? std::optional(repositories) : std::nullopt;
  auto& app = github_task_app();
  // With repositories A, B, A the cache is read for A and B, and placed_results spreads the two
  // rows over three places. Returning here means that no credential is stored and no worker is
  // needed.
  if (auto all_cached = _get_repository_pull_requests_and_project_details(cache_service, encrypted_token, distinct.names,
                                                                          parameters, require_project_details)) {
    return MergeAnswer{app.run_inline(tasks::kProcessRepoPullRequestsTask,
                                      tasks::process_repo_pull_requests_arguments(
                                          vaxo_tasks::placed_results(std::move(*all_cached), distinct.places), fields,
                                          parameters, options.summarize, options.callback_urls, spellings)),
                       std::nullopt};
  }

  // Jobs receive the key of this entry instead of the token itself.
  JobCredential credential(app, cache_service,
                           job_credential_key(GITHUB_PULL_REQUESTS_CACHE_KEY, "search_pr_auth", encrypted_token),
                           common::serialize_cache_data(token), GITHUB_PULL_REQUESTS_DEFAULT_TTL);

  std::vector<vaxo_tasks::Signature> group;
  group.reserve(distinct.names.size());
  // One job per distinct name, including those whose entries were found above. Keep the order of
  // distinct.names, because distinct.places maps the results back to the caller's list.
  for (const auto& repository : distinct.names) {
    group.push_back(tasks::fetch_repo_pull_requests_data_signature(
        {credential.key(), encrypted_token, repository, parameters, require_project_details}));
  }
  // These arguments must match those of the cached path above, or the answer would depend on
  // whether the cache was filled.
  const auto merge = tasks::process_repo_pull_requests_signature(fields, parameters, options.summarize,
                                                                 options.callback_urls, spellings);
  return run_search_chord_answer(app, group, merge, background_task::is_worker_available(app), waiting, credential,
                                 distinct.places);
}

}  // namespace vaxo_server_plugins::github::helper
