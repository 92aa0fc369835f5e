#include "vaxo_server_plugins/github/helper/issue_search.h"

#include <algorithm>
#include <stdexcept>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/text.h"
#include "vaxo_json/parallel.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/background_task/utils.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/helper/query.h"

namespace vaxo_server_plugins::github::helper {

namespace {

template <class E>
std::string enum_value_text(E value) {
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
  query["sort"] = enum_value_text(sort);
  query["direction"] = enum_value_text(direction);
  put_if_set(query, "labels", options.labels);
  put_if_set(query, "assignee", options.assignee);
  put_if_set(query, "milestone", options.milestone);
  return query;
}

// A repository's entries as the search found them in the host cache, not yet read.
struct CachedRepository {
  std::string repository;
  std::string issues;
  std::optional<std::string> project_details;  // when they are asked for
};

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Whether an entry counts as there, as read_search_entry decodes it: a value that is no null
// (a text that is not UTF-8 cannot be decoded, so it is not there either).
bool entry_is_there(const std::optional<std::string>& stored) {
  if (!stored || stored->empty() || !vaxo_core::is_valid_utf8(*stored)) return false;
  return trimmed(vaxo_json::without_byte_order_mark(*stored)) != "null";
}

// An array or object without elements (text known to be well-formed).
bool is_empty_container(std::string_view text) {
  const std::string_view value = trimmed(text);
  return value.size() >= 2 && (value.front() == '[' || value.front() == '{') &&
         trimmed(value.substr(1, value.size() - 2)).empty();
}

// The entries of every repository, in order; none as soon as one is missing, and on any error.
std::optional<std::vector<CachedRepository>> cached_repositories(vaxo_core::CacheService& cache_service,
                                                                 const std::vector<std::string>& repositories,
                                                                 const std::string& encrypted_token,
                                                                 const Json& parameters, bool require_project_details) {
  try {
    std::vector<CachedRepository> found;
    found.reserve(repositories.size());
    for (const auto& repository : repositories) {
      auto issues = cache_service.get(tasks::create_search_issue_key(encrypted_token, repository, parameters));
      if (!entry_is_there(issues)) return std::nullopt;
      std::optional<std::string> details;
      if (require_project_details) {
        details = cache_service.get(tasks::create_search_issue_project_details_key(encrypted_token, repository));
        if (!entry_is_there(details)) return std::nullopt;
      }
      found.push_back(CachedRepository{repository, std::move(*issues), std::move(details)});
    }
    return found;
  } catch (const std::exception&) {
    return std::nullopt;  // whatever went wrong, the jobs read the data again
  }
}

// A repository's entries read back as read_search_entry reads them: the fetch result the cache
// stands for, its Project details {} when none were asked for or the map is empty.
Json decoded_fetch_result(const CachedRepository& entry) {
  Json project_details = Json::object();
  if (entry.project_details) {
    Json decoded = common::deserialize_cache_data(*entry.project_details);
    if (!decoded.empty()) project_details = std::move(decoded);
  }
  return Json::array({entry.repository, common::deserialize_cache_data(entry.issues), std::move(project_details), nullptr});
}

// The cached entries as the merge's member results, one place at a time: the fetch result's
// text made of the entries' own texts when they are plain JSON, read no further here (the merge
// reads them record by record), else the value the cache form reads (NaN, Infinity, a text
// that is no JSON). A repository stands at every place naming it; its texts are freed once
// handed over at its last.
class CachedMembers : public vaxo_tasks::MemberResults {
 public:
  CachedMembers(std::vector<CachedRepository> repositories, const std::vector<std::size_t>& places)
      : repositories_(std::move(repositories)),
        places_(places),
        last_place_(vaxo_tasks::last_places(places_, repositories_.size())) {}
  std::size_t size() const override { return places_.size(); }
  vaxo_tasks::MemberResult next() override {
    const std::size_t place = next_++;
    CachedRepository& held = repositories_.at(places_.at(place));
    // The last place takes the texts, freed at the next call.
    const CachedRepository entry = last_place_[places_[place]] == place ? std::move(held) : held;
    current_.clear();
    value_ = Json();
    const std::string_view issues = vaxo_json::without_byte_order_mark(entry.issues);
    std::string_view details = "{}";
    bool plain = vaxo_json::accepts(issues);
    if (plain && entry.project_details) {
      const std::string_view text = vaxo_json::without_byte_order_mark(*entry.project_details);
      plain = vaxo_json::accepts(text);
      if (plain && !is_empty_container(text)) details = text;
    }
    if (plain) {
      current_.reserve(entry.repository.size() + issues.size() + details.size() + 16);
      current_.push_back('[');
      vaxo_json::dump(Json(entry.repository), current_, Json::error_handler_t::replace);
      current_.append(",").append(issues).append(",").append(details).append(",null]");
      return vaxo_tasks::MemberResult{current_, true, nullptr};
    }
    value_ = decoded_fetch_result(entry);
    return vaxo_tasks::MemberResult{{}, false, &value_};
  }

 private:
  std::vector<CachedRepository> repositories_;
  const std::vector<std::size_t>& places_;
  std::vector<std::size_t> last_place_;  // of each repository
  std::size_t next_ = 0;
  std::string current_;
  Json value_;
};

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
  auto cached = cached_repositories(cache_service, repositories, encrypted_token, parameters, require_project_details);
  if (!cached) return std::nullopt;
  try {
    Json results = Json::array();
    for (const auto& entry : *cached) results.push_back(decoded_fetch_result(entry));
    return results;
  } catch (const std::exception&) {
    return std::nullopt;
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

  // Each repository is read and fetched once however often the search names it; its result
  // stands at each place naming it, under that place's spelling.
  const auto distinct = distinct_repositories(repositories);
  auto& app = github_task_app();
  const auto merge = tasks::process_repo_issues_signature(fields, github_query, options.summarize, options.callback_urls,
                                                          distinct.respelled ? std::optional(repositories) : std::nullopt);

  if (auto cached = cached_repositories(cache_service, distinct.names, encrypted_token, github_query,
                                        require_project_details)) {
    // The merge reads the entries one repository at a time, and its answer comes as text.
    CachedMembers members(std::move(*cached), distinct.places);
    auto answer = app.run_merge_inline_answer(merge, members);
    return MergeAnswer{std::move(answer.value), std::move(answer.text)};
  }

  JobCredential credential(app, cache_service,
                           job_credential_key(GITHUB_ISSUES_CACHE_KEY, "search_issue_auth", encrypted_token),
                           common::serialize_cache_data(token), GITHUB_ISSUES_DEFAULT_TTL);

  std::vector<vaxo_tasks::Signature> group;
  group.reserve(distinct.names.size());
  for (const auto& repository : distinct.names) {
    group.push_back(tasks::fetch_repo_issues_data_signature(credential.key(), encrypted_token, repository,
                                                            github_query, require_project_details));
  }
  return run_search_chord_answer(app, group, merge, background_task::is_worker_available(app), waiting, credential,
                                 distinct.places);
}

}  // namespace vaxo_server_plugins::github::helper
