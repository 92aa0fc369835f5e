#pragma once
// Fixed values of the GitHub plug-in that several of its modules share.
namespace vaxo_server_plugins::github {

// First part of the host-cache key of one repository's pull-request commits in a commit search.
inline constexpr const char* GITHUB_PR_COMMITS_CACHE_KEY = "github::pr_commits";
// Seconds for which a repository's collected commits stay in the host cache.
inline constexpr int GITHUB_PR_COMMITS_CACHE_TTL = 3600;
// Date pattern of the since and until parts of commit-search keys.
inline constexpr const char* GITHUB_DATE_FORMAT = "%Y-%m-%d";

}  // namespace vaxo_server_plugins::github
