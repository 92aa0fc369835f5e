#pragma once
// The host-cache side of the multi-repository commit search: the key of one whole search, the
// reading of one or all repositories' cached commits (each read renews the entry), and the
// search's result.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/entities/commit.h"

namespace vaxo_server_plugins::github::utils {

using vaxo_core::Json;

// (is processing, the commits: a JSON list of commit records, or none).
using CachedCommits = std::pair<bool, std::optional<Json>>;

// ({"repositories", "total_commits", "commits", ["author_commit_counts"]}, errors). With
// `summarize` only the first 5 commits are kept; the total and the author counts (present when
// a record has "author_name") describe every commit.
// `commits_data` is taken by value: pass it moved when it is no longer needed.
std::pair<Json, std::vector<std::string>> get_wrapped_result(const std::vector<std::string>& resolved_repos,
                                                             Json commits_data,
                                                             std::vector<std::string> errors, bool summarize);

// "search_commit:repo:" + the repositories joined by "_" + ":" + author, since, until and fields
// joined by "_" (dates as "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]", fields as "['a', 'b']", an
// absent or empty value as ""). A separator inside a part is escaped with "\" ("_" and ":" in
// repositories, "_" in the author and dates, "'" in field names, "\" everywhere), so different
// searches never share a key; equal inputs give equal keys.
std::string generate_search_commit_key(const std::vector<std::string>& resolved_repos,
                                       const entities::SearchFilters& filters);

// The repository's entry under CommitSearchContext::cache_key: (false, none) when nothing (or
// something unreadable) is cached, (true, none) for the "processing" marker, else (false, the
// list; JSON null as []) after storing the text again for GITHUB_PR_COMMITS_CACHE_TTL seconds.
CachedCommits get_cached_data(vaxo_core::CacheService& cache_service, const std::string& repository,
                              const entities::SearchFilters& filters);

// Every repository's commits in order when all are cached: (false, list); (true, none) when every
// repository is under way; (false, none) otherwise, stopping at the first repository with nothing
// cached. A repository named again (helper::distinct_repositories) is read once and its commits
// stand at each place naming it. No repositories give (false, []).
CachedCommits get_all_cached_data(vaxo_core::CacheService& cache_service,
                                  const std::vector<std::string>& resolved_repos,
                                  const entities::SearchFilters& filters);

// The records of the lists one after another, list places[k] at place k: copied to every place
// naming it but its last, moved there. A list that is no JSON list adds nothing.
Json placed_lists(std::vector<Json> lists, const std::vector<std::size_t>& places);

}  // namespace vaxo_server_plugins::github::utils
