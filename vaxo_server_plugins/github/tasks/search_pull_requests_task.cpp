/*
 * Converts the arguments of the pull-request search's fetch and merge jobs to JSON and back,
 * derives the cache keys for the fetched data, and registers both jobs. The signature functions
 * write what the readers later take apart, so names and places of the arguments have to agree on
 * both sides. A fetch travels as an object with names, a merge as an array that leaves the first
 * place to the fetch results. When the merge runs, its results are read in place and apart from
 * its other options, and the work itself runs inside a callback wrapper.
 */
#include "vaxo_server_plugins/github/tasks/search_pull_requests_task.h"

#include <chrono>
#include <stdexcept>
#include <string_view>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/model/common.h"

#include "vaxo_server_plugins/github/tasks/arguments.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"

namespace vaxo_server_plugins::github::tasks {

namespace {

// Members travel as their text, which read_merge_options maps back: {NUMBER, URL} becomes
// ["number", "url"]. Order and duplicates are kept.
Json fields_json(const std::vector<PullRequestFields>& fields) {
  Json out = Json::array();
  for (auto field : fields) out.push_back(vaxo_model::enum_text(field));
  return out;
}

// No list becomes null while an empty list stays [], and read_merge_options keeps the two apart.
Json urls_json(const std::optional<std::vector<std::string>>& urls) {
  if (!urls) return nullptr;
  return Json(*urls);
}

// The fetch results handed to the merge, by reference: they hold every record of the search.
const Json& merge_results(const Json& args) {
  // The result refers into `args`, so `args` has to outlive every use of it.
  const Json& results = required_job_argument(args, 0, "results");
  if (!results.is_array()) throw std::invalid_argument("Job argument must be a list: results");
  return results;
}

// Every argument of the merge but its results.
ProcessRepoPullRequestsArgs read_merge_options(const Json& args) {
  // `results` stays unset here: run_merge passes the results on by reference, and
  // read_process_repo_pull_requests_args fills them in itself.
  ProcessRepoPullRequestsArgs out;
  const Json& fields = required_job_argument(args, 1, "fields");
  if (!fields.is_array()) throw std::invalid_argument("Job argument must be a list: fields");
  for (const auto& field : fields) {
    // An entry that is no text gives no member, just like an unknown text, so both end in the same
    // error, which shows the entry as JSON.
    auto member = field.is_string() ? vaxo_model::enum_from_text<PullRequestFields>(field.get<std::string>())
                                    : std::nullopt;
    if (!member) throw std::invalid_argument("Unknown pull request field: " + field.dump());
    out.fields.push_back(*member);
  }
  out.parameters = required_job_argument(args, 2, "parameters");
  if (!out.parameters.is_object()) throw std::invalid_argument("Job argument must be an object: parameters");
  out.summarize = flag_argument(required_job_argument(args, 3, "summarize"), "summarize");
  // A missing argument and null both leave the URLs unset. The list is created before the loop so
  // that [] gives an empty list and not none.
  if (const Json* urls = job_argument(args, 4, "callback_urls"); urls && !urls->is_null()) {
    if (!urls->is_array()) throw std::invalid_argument("Job argument must be a list: callback_urls");
    out.callback_urls.emplace();
    for (const auto& url : *urls) {
      if (!url.is_string()) throw std::invalid_argument("Job argument must be a list of texts: callback_urls");
      out.callback_urls->push_back(url.get<std::string>());
    }
  }
  out.repositories = text_list_argument(args, 5, "repositories");
  return out;
}

// The seconds of each callback POST when the caller named them ("__timeout__" by name).
std::optional<double> callback_timeout(const Json& args) {
  // Only arguments given by name can carry the timeout, as an array has no place for it. A value
  // that is no number counts as not given.
  if (!args.is_object()) return std::nullopt;
  const auto timeout = args.find("__timeout__");
  if (timeout == args.end() || !timeout->is_number()) return std::nullopt;
  return timeout->get<double>();
}

// The wrapper is static, so it is built on the first run and shared by later ones; for that reason
// the lambda captures nothing and receives the options of each run as a parameter.
Json run_merge(const Json& args) {
  static const auto deliver = common::with_callbacks([](const Json& results, const ProcessRepoPullRequestsArgs& o) {
    return process_repo_pull_requests(results, o.fields, o.parameters, o.summarize, o.callback_urls, o.repositories);
  }, common::CallbackOptions{.background = true});
  const Json& results = merge_results(args);
  const auto options = read_merge_options(args);
  // The test is for presence, not for the value, so a timeout of 0 is also passed on instead of
  // falling back to the wrapper's default.
  if (const auto seconds = callback_timeout(args)) {
    return deliver.with_timeout(std::chrono::duration<double>(*seconds))(results, options);
  }
  return deliver(results, options);
}

}  // namespace

vaxo_tasks::Signature fetch_repo_pull_requests_data_signature(const FetchRepoPullRequestsDataArgs& args) {
  Json named = vaxo_core::object_with_capacity(5);
  // These names are the ones read_fetch_repo_pull_requests_data_args looks up; a renamed member
  // has to change in both places.
  named["auth_key"] = args.auth_key;
  named["encrypted_token"] = args.encrypted_token;
  named["repository"] = args.repository;
  named["parameters"] = args.parameters;
  named["query_project_details"] = args.query_project_details;
  return vaxo_tasks::signature(kFetchRepoPullRequestsDataTask, std::move(named));
}

vaxo_tasks::Signature process_repo_pull_requests_signature(const std::vector<PullRequestFields>& fields,
                                                           const Json& parameters, bool summarize,
                                                           const std::optional<std::vector<std::string>>& callback_urls,
                                                           const std::optional<std::vector<std::string>>& repositories) {
  // `fields` is at place 0 here, but the results put in front shift every entry by one, to the
  // places 1 to 4 that read_merge_options reads.
  Json args = Json::array({fields_json(fields), parameters, summarize, urls_json(callback_urls)});
  // Being last, this argument can be left out without moving another one.
  if (repositories) args.push_back(*repositories);
  return vaxo_tasks::signature(kProcessRepoPullRequestsTask, std::move(args));
}

Json process_repo_pull_requests_arguments(Json results, const std::vector<PullRequestFields>& fields,
                                          const Json& parameters, bool summarize,
                                          const std::optional<std::vector<std::string>>& callback_urls,
                                          const std::optional<std::vector<std::string>>& repositories) {
  // The order repeats that of process_repo_pull_requests_signature with the results in front, so
  // the three lists of places, these two and read_merge_options, have to change together.
  Json args = Json::array();
  args.push_back(std::move(results));  // every record of the search: moved, not copied
  args.push_back(fields_json(fields));
  args.push_back(parameters);
  args.push_back(summarize);
  args.push_back(urls_json(callback_urls));
  if (repositories) args.push_back(*repositories);
  return args;
}

FetchRepoPullRequestsDataArgs read_fetch_repo_pull_requests_data_args(const Json& args) {
  FetchRepoPullRequestsDataArgs out;
  out.auth_key = required_text_argument(args, 0, "auth_key");
  out.encrypted_token = required_text_argument(args, 1, "encrypted_token");
  out.repository = required_text_argument(args, 2, "repository");
  out.parameters = required_job_argument(args, 3, "parameters");
  if (!out.parameters.is_object()) throw std::invalid_argument("Job argument must be an object: parameters");
  // Null is treated like a missing argument, so the struct's default of false stands.
  if (const Json* details = job_argument(args, 4, "query_project_details"); details && !details->is_null()) {
    out.query_project_details = flag_argument(*details, "query_project_details");
  }
  return out;
}

ProcessRepoPullRequestsArgs read_process_repo_pull_requests_args(const Json& args) {
  ProcessRepoPullRequestsArgs out = read_merge_options(args);
  // This copies the whole result list into the struct, which run_merge avoids by using the
  // reference directly.
  out.results = merge_results(args);
  return out;
}

namespace search_pull_requests_task {

Json _get_fetch_repo_parameters(const Json& parameters) {
  Json out = vaxo_core::object_with_capacity(3);
  if (parameters.is_object()) {
    // A null state is dropped like a missing one, so both lead to the same list call and the same
    // cache key.
    if (auto state = parameters.find("state"); state != parameters.end() && !state->is_null()) out["state"] = *state;
  }
  const bool merged = parameters.is_object() && parameters.contains("merged");
  out["sort"] = vaxo_model::enum_text(merged ? PrOrderBy::UPDATED : PrOrderBy::CREATED);
  out["direction"] = vaxo_model::enum_text(helper::model::Direction::DESC);
  return out;
}

}  // namespace search_pull_requests_task

std::string create_search_pull_request_key(const std::string& encrypted_token, const std::string& repository,
                                           const Json& parameters) {
  // _get_fetch_repo_parameters accepts a value that is no object and answers with the defaults, so
  // without this check such a value would get the key of a search without filters.
  if (!parameters.is_object()) throw std::invalid_argument("parameters must be a dictionary");
  // Only what shapes the list call is hashed, so searches that differ in other members share one
  // entry. {"state": "open", "since": ...} and {"state": "open"} both give {"direction": "desc",
  // "sort": "created", "state": "open"}.
  const Json fetch_parameters = search_pull_requests_task::_get_fetch_repo_parameters(parameters);
  const std::string text = vaxo_core::python_json_dumps(fetch_parameters, {.sort_keys = true});
  return vaxo_core::CacheService::build_key(GITHUB_PULL_REQUESTS_CACHE_KEY, "search_pull_requests_repo_pull_requests",
                                            encrypted_token, repository, vaxo_core::sha512_hex(text));
}

std::string create_search_pull_request_project_details_key(const std::string& encrypted_token,
                                                           const std::string& repository) {
  return vaxo_core::CacheService::build_key(GITHUB_PULL_REQUESTS_CACHE_KEY, "search_pull_requests_repo_project_details",
                                            encrypted_token, repository);
}

}  // namespace vaxo_server_plugins::github::tasks

namespace vaxo_server_plugins::github::tasks {

void register_search_pull_requests_tasks(vaxo_tasks::TaskRegistry& registry) {
  // Arguments are decoded when the job runs, so malformed ones fail that run and not the
  // registration.
  registry.add(kFetchRepoPullRequestsDataTask, [](vaxo_tasks::TaskContext& ctx, const Json& args) {
    return fetch_repo_pull_requests_data(ctx.app, read_fetch_repo_pull_requests_data_args(args));
  });
  registry.add(kProcessRepoPullRequestsTask, [](vaxo_tasks::TaskContext&, const Json& args) { return run_merge(args); });
}

}  // namespace vaxo_server_plugins::github::tasks
