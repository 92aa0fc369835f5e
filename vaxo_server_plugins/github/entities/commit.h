#pragma once
// Commits as GitHub's REST API describes them, and the records of the multi-repository commit
// search: its filter, the per-repository state with its host-cache key, and the bundle that one
// repository's retrieval works with.
#include "vaxo_core/cache_service.h"
#include "vaxo_server_plugins/github/entities/user.h"

#include <memory>

namespace vaxo_server_plugins::github::entities {

// File Statuses.
enum class FileStatus { ADDED, REMOVED, MODIFIED, RENAMED, COPIED, CHANGED, UNCHANGED };
VAXO_ENUM(FileStatus, "File Statuses.", {FileStatus::ADDED, "added"}, {FileStatus::REMOVED, "removed"},
          {FileStatus::MODIFIED, "modified"}, {FileStatus::RENAMED, "renamed"}, {FileStatus::COPIED, "copied"},
          {FileStatus::CHANGED, "changed"}, {FileStatus::UNCHANGED, "unchanged"});
// The member of that text; throws std::invalid_argument for any other value.
FileStatus file_status_from(const Json& text);

// Tree Info.
struct TreeInfo {
  Json sha;
  Json url;
  VAXO_PLAIN_FIELDS(TreeInfo, VAXO_PLAIN_FIELD(sha), VAXO_PLAIN_FIELD(url));
  friend bool operator==(const TreeInfo&, const TreeInfo&) = default;
};

// Represents verification information for a commit.
struct Verification {
  Json verified;
  Json reason;
  Json signature = nullptr;
  Json payload = nullptr;
  std::optional<vaxo_core::DateTime> verified_at;
  VAXO_PLAIN_FIELDS(Verification, VAXO_PLAIN_FIELD(verified), VAXO_PLAIN_FIELD(reason), VAXO_PLAIN_FIELD(signature),
                    VAXO_PLAIN_FIELD(payload), VAXO_PLAIN_FIELD(verified_at));
  friend bool operator==(const Verification&, const Verification&) = default;
};

// Commit Details.
struct CommitDetails {
  Json url;
  Json message;
  TreeInfo tree;
  Json comment_count;
  Verification verification;
  std::optional<GitUser> author;
  std::optional<GitUser> committer;
  VAXO_PLAIN_FIELDS(CommitDetails, VAXO_PLAIN_FIELD(url), VAXO_PLAIN_FIELD(message), VAXO_PLAIN_FIELD(tree),
                    VAXO_PLAIN_FIELD(comment_count), VAXO_PLAIN_FIELD(verification), VAXO_PLAIN_FIELD(author),
                    VAXO_PLAIN_FIELD(committer));
  friend bool operator==(const CommitDetails&, const CommitDetails&) = default;
};

// Commit Parent.
struct CommitParent {
  Json sha;
  Json url;
  Json html_url = nullptr;
  VAXO_PLAIN_FIELDS(CommitParent, VAXO_PLAIN_FIELD(sha), VAXO_PLAIN_FIELD(url), VAXO_PLAIN_FIELD(html_url));
  friend bool operator==(const CommitParent&, const CommitParent&) = default;
};

// Commit stats.
struct CommitStats {
  Json additions;
  Json deletions;
  Json total;
  VAXO_PLAIN_FIELDS(CommitStats, VAXO_PLAIN_FIELD(additions), VAXO_PLAIN_FIELD(deletions), VAXO_PLAIN_FIELD(total));
  friend bool operator==(const CommitStats&, const CommitStats&) = default;
};

// Represents a file change in a commit.
struct DiffEntry {
  Json sha;
  Json filename;
  FileStatus status = FileStatus::MODIFIED;
  Json additions;
  Json deletions;
  Json changes;
  Json blob_url;
  Json raw_url;
  Json contents_url;
  Json patch = nullptr;
  Json previous_filename = nullptr;
  VAXO_PLAIN_FIELDS(DiffEntry, VAXO_PLAIN_FIELD(sha), VAXO_PLAIN_FIELD(filename), VAXO_PLAIN_FIELD(status),
                    VAXO_PLAIN_FIELD(additions), VAXO_PLAIN_FIELD(deletions), VAXO_PLAIN_FIELD(changes),
                    VAXO_PLAIN_FIELD(blob_url), VAXO_PLAIN_FIELD(raw_url), VAXO_PLAIN_FIELD(contents_url),
                    VAXO_PLAIN_FIELD(patch), VAXO_PLAIN_FIELD(previous_filename));
  friend bool operator==(const DiffEntry&, const DiffEntry&) = default;
};

// Represents a GitHub commit.
struct Commit {
  Json url;
  Json sha;
  Json node_id;
  Json html_url;
  Json comments_url;
  CommitDetails commit;
  std::vector<CommitParent> parents;
  std::optional<SimpleUser> author;
  std::optional<SimpleUser> committer;
  std::optional<CommitStats> stats;
  std::optional<std::vector<DiffEntry>> files;
  VAXO_PLAIN_FIELDS(Commit, VAXO_PLAIN_FIELD(url), VAXO_PLAIN_FIELD(sha), VAXO_PLAIN_FIELD(node_id),
                    VAXO_PLAIN_FIELD(html_url), VAXO_PLAIN_FIELD(comments_url), VAXO_PLAIN_FIELD(commit),
                    VAXO_PLAIN_FIELD(parents), VAXO_PLAIN_FIELD(author), VAXO_PLAIN_FIELD(committer),
                    VAXO_PLAIN_FIELD(stats), VAXO_PLAIN_FIELD(files));
  friend bool operator==(const Commit&, const Commit&) = default;

  // Create a Commit instance from a dictionary: one commit object of GitHub's REST API. Throws
  // std::invalid_argument for a missing required member (named), a value of the wrong kind, a
  // status outside FileStatus or a timestamp that does not parse.
  static Commit from_dict(const Json& data);
};

// Search filters for commit search operations.
struct SearchFilters {
  // GitHub username to filter commits by
  std::optional<std::string> author;
  // Start date for commit search
  std::optional<vaxo_core::DateTime> since_date;
  // End date for commit search
  std::optional<vaxo_core::DateTime> until_date;
  // List of fields to extract from commits
  std::optional<std::vector<std::string>> fields;

  VAXO_PLAIN_FIELDS(SearchFilters, VAXO_PLAIN_FIELD(author), VAXO_PLAIN_FIELD(since_date),
                    VAXO_PLAIN_FIELD(until_date), VAXO_PLAIN_FIELD(fields));
  friend bool operator==(const SearchFilters&, const SearchFilters&) = default;

  // The JSON object form that crosses the task queue: one member per field, dates as ISO 8601
  // text keeping their offset (a naive date stays naive).
  Json to_json() const { return entities::to_json(*this); }
  // Rebuilds the record from that form; an absent member leaves its field null. Throws
  // std::invalid_argument for a member that is no field (named) or a value of the wrong kind.
  static SearchFilters from_json(const Json& data);
};

// Context object for commit search operations.
struct CommitSearchContext {
  // Repository name in format 'org/repo'.
  std::string repository;
  // Search filters containing author, date range, and field filters.
  SearchFilters filters;
  // List of processed commits with their details.
  std::vector<Json> processed_commits;
  // Set of processed commit SHAs to avoid duplicates.
  std::set<std::string> commit_sha_set;
  // Flag indicating if commit processing is in progress.
  bool is_processing = false;

  friend bool operator==(const CommitSearchContext&, const CommitSearchContext&) = default;

  // Generate cache key based on search parameters: GITHUB_PR_COMMITS_CACHE_KEY, the repository,
  // then "author:<author>" (when not empty), "since:<date>" and "until:<date>" (dates in
  // GITHUB_DATE_FORMAT, each in its own offset), joined by "::". Each caller text is escaped by
  // escape_cache_key_part, so that no two searches share a key. `fields` takes no part.
  std::string cache_key() const;
};

// A caller text as one part of a host-cache key: "%" -> "%25", ":" -> "%3A", "_" -> "%5F".
// Separators of the key ("::", ":", "_") never occur inside an escaped part, so different parts
// give different keys; texts without these characters stay unchanged.
std::string escape_cache_key_part(std::string_view text);

// Configuration for PR commit retrieval. The client and repository objects are those of the
// GitHub REST client that the retrieval uses; they are held opaquely here.
struct PRCommitConfig {
  // Authenticated GitHub client.
  const std::shared_ptr<const void> github_client;
  // GitHub repository object.
  const std::shared_ptr<const void> repo;
  // Repository name in format 'org/repo'.
  const std::string repository;
  // Optional search context containing filters and results.
  const std::optional<CommitSearchContext> context;
  // Cache service for storing results.
  const std::shared_ptr<vaxo_core::CacheService> cache_service;

  PRCommitConfig(std::shared_ptr<const void> github_client, std::shared_ptr<const void> repo, std::string repository,
                 std::optional<CommitSearchContext> context, std::shared_ptr<vaxo_core::CacheService> cache_service)
      : github_client(std::move(github_client)),
        repo(std::move(repo)),
        repository(std::move(repository)),
        context(std::move(context)),
        cache_service(std::move(cache_service)) {}
  friend bool operator==(const PRCommitConfig&, const PRCommitConfig&) = default;
};

}  // namespace vaxo_server_plugins::github::entities
