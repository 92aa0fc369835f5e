// The commit search's jobs: their arguments, the per-repository collection job, the merge job and
// their registration.
#include "vaxo_server_plugins/github/tasks/get_all_pr_commits_task.h"

#include <chrono>
#include <stdexcept>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/background_task/constant.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/tasks/arguments.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"
#include "vaxo_server_plugins/github/utils/commit.h"

namespace vaxo_server_plugins::github::tasks {

namespace {

// Two background jobs work through the host cache: one run per repository walks its pull requests
// on GitHub and stores the commit records, then a single merge run reads them back and builds the
// search result for the callback URLs. The signature functions write argument structs as JSON
// lists and the jobs parse them with the same structs, so both sides must agree on positions.
// Commits travel through the cache; a collection's return value is just null or an error text. The
// merge matches that value to its repository by position, so the group's order must be that of the
// repository list.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = vaxo_core::get_logger("vaxo_server_plugins.github.tasks.get_all_pr_commits_task");
  return l;
}

// The kind test comes in as a pointer to a Json member function, so one lookup serves lists and
// integers alike. The result is a reference, not a copy: read it while `args` is still alive.
const Json& typed_argument(const Json& args, std::size_t position, const char* name,
                           bool (Json::*is_kind)() const noexcept, const char* kind) {
  const Json& value = required_job_argument(args, position, name);
  if (!(value.*is_kind)()) throw std::invalid_argument(std::string("Job argument must be ") + kind + ": " + name);
  return value;
}

// The merge job's own arguments, which start at `first` in an array.
ChordResultArgs read_chord_result_args(const Json& args, std::size_t first) {
  // With `first` = 1 the repositories are read from position 1, the filters from 2, summarize from
  // 3 and the time-out from 4; with `first` = 0 each sits one place lower.
  ChordResultArgs parsed;
  for (const Json& repository : typed_argument(args, first, "resolved_repos", &Json::is_array, "a list")) {
    // The kind test above covers the list itself, not its elements, and the type error of
    // get<std::string> would not name the argument.
    if (!repository.is_string()) throw std::invalid_argument("Job argument must be a list of texts: resolved_repos");
    parsed.resolved_repos.push_back(repository.get<std::string>());
  }
  parsed.filters = entities::SearchFilters::from_json(required_job_argument(args, first + 1, "filters"));
  parsed.summarize = flag_argument(required_job_argument(args, first + 2, "summarize"), "summarize");
  // A zero or negative number passes here; handle_chord_result replaces it with the default.
  parsed.timeout = typed_argument(args, first + 3, "__timeout__", &Json::is_number_integer, "an integer").get<int>();
  return parsed;
}

// The collection job calls this ahead of its try block, so the error raised here leads neither to
// a retry nor to a deletion.
vaxo_core::CacheService& cache_of(const vaxo_tasks::TaskContext& ctx) {
  if (!ctx.app.cache_service) throw vaxo_core::ServiceUnavailableError("The task queue has no cache service");
  return *ctx.app.cache_service;
}

// The caller's credential stored for the search's jobs under "auth:" + context id. Its JSON is
// not quoted in errors, since a damaged text may hold the token.
std::unique_ptr<auth::AuthenticationScheme> read_credential(vaxo_tasks::TaskContext& ctx,
                                                            vaxo_core::CacheService& cache,
                                                            const std::string& context_id) {
  // The read stays outside the try, so that its own exceptions keep their type: the job tests for
  // InfrastructureError later.
  const std::string text = helper::read_job_credential(ctx.app, cache, auth_cache_key(context_id));
  try {
    return auth::AuthenticationScheme::from_json(text);
  } catch (const std::exception&) {
    throw vaxo_core::ValueError("The stored credential for the job is missing or unreadable");
  }
}

}  // namespace

// from_json reads these back from positions 0, 1 and 2, so the order may change only on both sides
// at once.
Json PrCommitsTaskArgs::to_json() const { return Json::array({context_id, repository, filters.to_json()}); }

// Braced initialisers are evaluated from left to right, so the first faulty argument in list order
// is the one reported.
PrCommitsTaskArgs PrCommitsTaskArgs::from_json(const Json& args) {
  return {required_text_argument(args, 0, "context_id"), required_text_argument(args, 1, "repository"),
          entities::SearchFilters::from_json(required_job_argument(args, 2, "filters"))};
}

// `collections` is left out on purpose of the list: the chord puts the results in front, which
// moves these four from positions 0-3 to 1-4.
Json ChordResultArgs::to_json() const { return Json::array({resolved_repos, filters.to_json(), summarize, timeout}); }

ChordResultArgs ChordResultArgs::from_json(const Json& args) { return read_chord_result_args(args, 0); }

ChordResultArgs ChordResultArgs::from_merge_json(const Json& args) {
  ChordResultArgs parsed = read_chord_result_args(args, 1);
  // The collections' results, in group order (the failures among them are read).
  if (const Json* results = job_argument(args, 0, "results"); results && results->is_array()) {
    parsed.collections.assign(results->begin(), results->end());
  }
  return parsed;
}

vaxo_tasks::Signature get_all_pr_commits_task_signature(const std::string& context_id, const std::string& repository,
                                                        const entities::SearchFilters& filters) {
  return vaxo_tasks::signature(kGetAllPrCommitsTaskName, PrCommitsTaskArgs{context_id, repository, filters}.to_json());
}

vaxo_tasks::Signature handle_chord_result_signature(const std::vector<std::string>& resolved_repos,
                                                    const entities::SearchFilters& filters, bool summarize,
                                                    int timeout) {
  return vaxo_tasks::signature(kHandleChordResultTaskName,
                               ChordResultArgs{resolved_repos, filters, summarize, timeout}.to_json());
}

// The records gather in `context` and reach the cache in one set at the end, so a run that fails
// midway has stored no partial list. Each catch block deletes the key before it rethrows, retries
// or returns.
Json get_all_pr_commits_task(vaxo_tasks::TaskContext& ctx, const Json& args) {
  using namespace get_all_pr_commits_task_steps;
  const PrCommitsTaskArgs parsed = PrCommitsTaskArgs::from_json(args);
  entities::CommitSearchContext context{parsed.repository, parsed.filters};
  auto& cache = cache_of(ctx);
  // Only `.second`, the records, counts as a hit; an entry merely marked as being processed does
  // not stop the run.
  if (utils::get_cached_data(cache, context.repository, context.filters).second) {
    logger()->info("Cache hit in task for {} - skipping processing", context.repository);
    return nullptr;
  }

  // Computed ahead of the try because all the catch blocks need it.
  const std::string cache_key = context.cache_key();
  try {
    // Every walk of the run (the search, each pull request's commits) counts against one budget.
    const helper::ScopedWalkByteBudget budget("the pull requests and commits of " + context.repository);
    const auto auth = read_credential(ctx, cache, parsed.context_id);
    const client::GithubRestClient client(auth->get_token());
    const client::GithubRepository repo = client.get_repo(context.repository);
    const std::string query = _build_pr_search_query(context.repository, context.filters.author,
                                                     context.filters.since_date, context.filters.until_date);
    logger()->info("Searching for all PRs in {} with query: {}", context.repository, query);

    long long pr_count = 0;
    long long commit_count = 0;
    client.for_each_search_issue(query, [&](const Json& pr_issue) {
      // Calling value() on something that is no object would throw and end the whole walk; such a
      // result gives null here and is passed on to _process_single_pr.
      const Json number = pr_issue.is_object() ? pr_issue.value("number", Json()) : Json();
      logger()->debug("[{}|{}] Processing PR #{}", pr_count, commit_count, number.dump());
      budget.check();
      ++pr_count;
      const Json state = pr_issue.is_object() ? pr_issue.value("state", Json()) : Json();
      // The step returns the new total, not the number it added: with 10 commits so far and 3 new
      // ones it gives 13. Adding its result to the count would count earlier commits again.
      commit_count = _process_single_pr(client, repo, pr_issue, state.is_string() ? state.get<std::string>() : "",
                                        context, commit_count);
    });
    logger()->info("Processed {} PRs with {} commits in {}", pr_count, commit_count, context.repository);

    // A walk cut short by the time limit must not be stored as the repository's commits.
    vaxo_core::check_soft_time_limit();
    // There is no test for emptiness: a search without matches stores its empty result too. The
    // records are moved out, so `context` must not be read for them after this.
    cache.set(cache_key, common::serialize_cache_data(Json(std::move(context.processed_commits))),
              GITHUB_PR_COMMITS_CACHE_TTL);
  } catch (const vaxo_core::SoftTimeLimitExceeded& error) {
    // A run past its time limit would only be cut short again: it fails without a retry.
    cache.delete_(cache_key);
    logger()->error("Error processing PR commits from {}: {}", context.repository, error.what());
    throw;
  } catch (const helper::WalkTooLargeError& error) {
    // Nor is a run past its byte budget retried: another run would read the same answers.
    cache.delete_(cache_key);
    logger()->error("Error processing PR commits from {}: {}", context.repository, error.what());
    // Returned rather than thrown, so that the job counts as finished and the merge can report the
    // text.
    return collection_failure(error.what());
  } catch (const std::exception& error) {
    cache.delete_(cache_key);
    logger()->error("Error processing PR commits from {}: {}", context.repository, error.what());
    // With 3 retries allowed there are at most four runs: the first three end in the retry, and
    // the steps below are for the fourth.
    if (!ctx.last_attempt()) ctx.retry(error);
    // A part of the host failing is no failure of the repository's: the job fails with it.
    if (dynamic_cast<const vaxo_core::InfrastructureError*>(&error) != nullptr) throw;
    // An error the passed limit caused is the limit's.
    vaxo_core::check_soft_time_limit();
    // Reached when the error is neither the host's nor the time limit's; the text becomes this
    // repository's error line in the merge.
    return collection_failure(error.what());
  }
  return nullptr;
}

// The nested braces make an object with one member, which is the shape collection_error looks for.
Json collection_failure(const std::string& error) { return Json{{"error", error}}; }

// Takes any JSON value: null, a list, an object without "error" or one whose "error" is no text
// all give nullopt.
std::optional<std::string> collection_error(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto error = result.find("error");
  if (error == result.end() || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

Json handle_chord_result(vaxo_tasks::TaskContext& ctx, const Json& args) {
  static const auto merge = common::with_callbacks(
      [](vaxo_tasks::TaskContext& task, const ChordResultArgs& parsed) -> std::pair<Json, common::WaitingCallbacks> {
        logger()->info("Chord completed successfully for {} repositories", parsed.resolved_repos.size());
        auto& cache = cache_of(task);

        // Every entry is read before the callback URLs are taken, so that a failure here leaves
        // them for a later run; a repository named again is read once.
        const auto distinct = helper::distinct_repositories(parsed.resolved_repos);
        // `distinct.places[i]` is the index in `distinct.names` of the repository at place i: for
        // [a, b, a] the names are a and b, and the places 0, 1, 0.
        std::vector<utils::CachedCommits> entries;
        entries.reserve(distinct.names.size());
        for (const auto& repository : distinct.names) {
          entries.push_back(utils::get_cached_data(cache, repository, parsed.filters));
        }
        std::vector<Json> lists;
        lists.reserve(entries.size());
        // Moving the content out leaves `entry.second` itself set, so `if (records)` below still
        // tells found repositories from missing ones. A missing one puts null in its place, which
        // keeps the lists aligned with `distinct.names`.
        for (auto& entry : entries) lists.push_back(entry.second ? std::move(*entry.second) : Json());
        std::vector<std::string> errors;
        std::size_t under_way = 0;
        // Goes over the list as requested, repeats included, so that i also fits the group's
        // results; a repository named twice without records yields two errors.
        for (std::size_t i = 0; i < parsed.resolved_repos.size(); ++i) {
          const std::string& repository = parsed.resolved_repos[i];
          const auto& [processing, records] = entries[distinct.places[i]];
          if (records) continue;
          if (processing) ++under_way;
          // Results may be fewer than repositories; past their end there is no failure text. A
          // reported failure takes precedence over the processing mark in the wording below.
          const auto failure = i < parsed.collections.size() ? collection_error(parsed.collections[i]) : std::nullopt;
          errors.push_back("Error processing repository " + repository + ": " +
                           (failure       ? *failure
                            : processing ? "its commits are still being collected"
                                         : "no collected commits were found"));
        }
        // One repository that is stored or plainly missing is enough for the merge to go on.
        // Without the empty test, 0 == 0 would report an empty search as in progress.
        if (!parsed.resolved_repos.empty() && under_way == parsed.resolved_repos.size()) {
          throw std::runtime_error("Processing in progress");
        }
        // Logged only now, so that a run stopped by the throw above writes no error lines.
        for (const auto& error : errors) logger()->error("{}", error);

        // The key is built from the requested list with its repeats, not from `distinct.names`;
        // another list would give another key and miss the stored URLs.
        auto urls =
            common::take_callback_urls(cache, utils::generate_search_commit_key(parsed.resolved_repos, parsed.filters));
        // The places go along because `lists` has one entry per distinct name: for [a, b, a],
        // three places share two lists.
        auto [result, result_errors] = utils::get_wrapped_result(
            parsed.resolved_repos, utils::placed_lists(std::move(lists), distinct.places), std::move(errors),
            parsed.summarize);
        return {Json::array({std::move(result), std::move(result_errors)}), std::move(urls)};
      },
      common::CallbackOptions{.background = true});
  // Parsed outside the wrapped function, because the time-out has to be known before the wrapper
  // is called.
  const ChordResultArgs parsed = ChordResultArgs::from_merge_json(args);
  // A time-out that is not positive would let a POST hang: the default applies.
  const int timeout = parsed.timeout > 0 ? parsed.timeout : common::DEFAULT_TIMEOUT;
  return merge.with_timeout(std::chrono::seconds(timeout))(ctx, parsed);
}

// A signature carries a name and arguments, so each body must be registered under the constant
// that its signature function uses.
void register_get_all_pr_commits_tasks(vaxo_tasks::TaskRegistry& registry) {
  const vaxo_tasks::RetryPolicy policy{.max_retries = kCommitTaskMaxRetries,
                                       .default_retry_delay = background_task::DEFAULT_RETRY_DELAY};
  registry.add(kGetAllPrCommitsTaskName, get_all_pr_commits_task, policy);
  registry.add(kHandleChordResultTaskName, handle_chord_result, policy);
}

}  // namespace vaxo_server_plugins::github::tasks
