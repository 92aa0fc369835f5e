/*
 * Shapes the answer of a commit search, builds its key and reads cached commit lists back. For
 * several repositories, get_all_cached_data looks up each distinct one through get_cached_data,
 * combines their states (in progress, cached, nothing cached) into one answer, and lets
 * placed_lists lay the lists out in the order the search named them.
 */
#include "vaxo_server_plugins/github/utils/commit.h"

#include "vaxo_core/datetime.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_tasks/task_app.h"

namespace vaxo_server_plugins::github::utils {

namespace {

constexpr std::size_t kSummaryCommits = 5;

// A "\" goes before each character of `specials` (and before "\" itself), so that a separator
// inside a part is never read as the separator: the repositories escape "_" and ":", the
// author and the dates "_", the field names the quote that closes them.
void append_escaped(std::string& out, std::string_view text, std::string_view specials) {
  // With the specials "_:" the text "my_api" becomes "my\_api". If "\" were not escaped too, a
  // part ending in "\" would make the separator after it look escaped.
  for (char c : text) {
    if (c == '\\' || specials.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
}

// Without a date nothing is added; the caller writes the separators, so the empty place still
// counts.
void append_date(std::string& out, const std::optional<vaxo_core::DateTime>& value) {
  if (value) append_escaped(out, vaxo_core::isoformat(*value, ' '), "_");
}

// None and an empty list add nothing and so give the same key. The fields sha and date become
// ['sha', 'date'], and another order gives another key.
void append_fields(std::string& out, const std::optional<std::vector<std::string>>& fields) {
  if (!fields || fields->empty()) return;
  out.push_back('[');
  for (std::size_t i = 0; i < fields->size(); ++i) {
    if (i > 0) out += ", ";
    out.push_back('\'');
    append_escaped(out, (*fields)[i], "'");
    out.push_back('\'');
  }
  out.push_back(']');
}

}  // namespace

std::pair<Json, std::vector<std::string>> get_wrapped_result(const std::vector<std::string>& resolved_repos,
                                                             Json commits_data, std::vector<std::string> errors,
                                                             bool summarize) {
  Json result = Json::object();
  result["repositories"] = resolved_repos;
  // Counted before the cut: with `summarize`, 12 commits give a total of 12 and a list of 5.
  result["total_commits"] = commits_data.size();
  // One record with an author name is enough for the counts; if there is none,
  // "author_commit_counts" is left out of the result.
  bool has_author = false;
  for (const auto& record : commits_data) {
    if (record.is_object() && record.contains("author_name")) {
      has_author = true;
      break;
    }
  }
  // The author counts describe every commit, so they are made before the list is cut.
  Json author_counts = has_author ? helper::count_items(commits_data, "author_name") : Json();
  if (summarize && commits_data.size() > kSummaryCommits) {
    commits_data.erase(commits_data.begin() + kSummaryCommits, commits_data.end());
  }
  result["commits"] = std::move(commits_data);
  if (has_author) result["author_commit_counts"] = std::move(author_counts);
  return {std::move(result), std::move(errors)};
}

// The repository octo/api with the author dev, no dates and no fields gives
// "search_commit:repo:octo/api:dev___".
std::string generate_search_commit_key(const std::vector<std::string>& resolved_repos,
                                       const entities::SearchFilters& filters) {
  std::string key = "search_commit:repo:";
  for (std::size_t i = 0; i < resolved_repos.size(); ++i) {
    if (i > 0) key.push_back('_');
    append_escaped(key, resolved_repos[i], "_:");
  }
  key.push_back(':');
  if (filters.author) append_escaped(key, *filters.author, "_");
  key.push_back('_');
  append_date(key, filters.since_date);
  key.push_back('_');
  append_date(key, filters.until_date);
  key.push_back('_');
  append_fields(key, filters.fields);
  return key;
}

CachedCommits get_cached_data(vaxo_core::CacheService& cache_service, const std::string& repository,
                              const entities::SearchFilters& filters) {
  const entities::CommitSearchContext context{repository, filters};
  const std::string key = context.cache_key();
  const std::optional<std::string> stored = cache_service.get(key);
  if (!stored || stored->empty()) return {false, std::nullopt};
  // The marker stands for a collection in progress and is no commit list, so it is compared before
  // the text is parsed.
  if (*stored == GITHUB_PR_COMMITS_PROCESSING_VALUE) return {true, std::nullopt};
  Json commits = common::deserialize_cache_data(*stored);
  // A stored null counts as a cached list without commits, not as nothing cached.
  if (commits.is_null()) commits = Json::array();
  // Only the commit job writes these entries, always as a JSON list; anything else is taken as
  // nothing cached, so that the repository is collected again.
  if (!commits.is_array()) return {false, std::nullopt};
  // Writing the same text back renews its lifetime. Only a valid list gets here, so the marker's
  // lifetime is not extended by readers.
  cache_service.set(key, *stored, GITHUB_PR_COMMITS_CACHE_TTL);
  return {false, std::move(commits)};
}

CachedCommits get_all_cached_data(vaxo_core::CacheService& cache_service,
                                  const std::vector<std::string>& resolved_repos,
                                  const entities::SearchFilters& filters) {
  if (resolved_repos.empty()) return {false, Json::array()};
  const auto distinct = helper::distinct_repositories(resolved_repos);
  bool has_processing = false;
  bool has_cached = false;
  std::vector<Json> lists;
  lists.reserve(distinct.names.size());
  for (const auto& repository : distinct.names) {
    auto [processing, commits] = get_cached_data(cache_service, repository, filters);
    if (processing) {
      has_processing = true;
    } else if (!commits) {
      // One repository with nothing cached settles the answer, even if an earlier one is in
      // progress; the rest are not looked up.
      return {false, std::nullopt};
    } else {
      has_cached = true;
    }
    // A repository in progress gets an empty list so that the positions keep matching
    // `distinct.names`, which `distinct.places` refers to.
    lists.push_back(commits ? std::move(*commits) : Json::array());
  }
  // In progress is answered only when every repository is. One in progress and one cached count as
  // nothing cached, as a partial list is not returned.
  if (has_processing && has_cached) return {false, std::nullopt};
  if (has_processing) return {true, std::nullopt};
  return {false, placed_lists(std::move(lists), distinct.places)};
}

// Each entry of `places` is an index into `lists` and has to be below its size. Two lists A and B
// with the places {0, 1, 0} give the records of A, B and A again.
Json placed_lists(std::vector<Json> lists, const std::vector<std::size_t>& places) {
  const std::vector<std::size_t> last_place = vaxo_tasks::last_places(places, lists.size());
  Json combined = Json::array();
  for (std::size_t k = 0; k < places.size(); ++k) {
    Json& list = lists[places[k]];
    if (!list.is_array()) continue;
    // A list is moved from only at its last place and copied before that. In the example A is
    // copied at k = 0 and moved at k = 2; moving it earlier would leave emptied records for the
    // later place.
    const bool last = last_place[places[k]] == k;
    for (auto& record : list) combined.push_back(last ? std::move(record) : Json(record));
  }
  return combined;
}

}  // namespace vaxo_server_plugins::github::utils
