#pragma once
// Issue operations over GitHub's REST API: one issue, a page of a repository's issues, a new
// issue, a new comment, and the comments of one issue, listed one page at a time. The search of
// many repositories' issues (helper/issue_search.h) and its vocabulary (IssueFields,
// IssueOrderBy, IssueState, CORE_FIELDS) come with this header.
//
//   auto [issues, meta] = get_issues("acme", "api", auth, {.state = IssueState::OPEN, .per_page = 50});
//   auto [comments, meta] = get_issue_comments("acme", "api", 7, auth, cache,
//                                              {.created_at_from = "2024-05-01T00:00:00Z"});
//
// The comment listing always works on the issue's whole comment list, fetched page after page
// (or read from a five-minute cache entry of the caller's token digest), then filtered by date,
// sorted and cut into a page in memory, so totals and page numbers span every comment.
// Every caller text in a path becomes one path segment (github_path).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/entities/issue.h"
#include "vaxo_server_plugins/github/entities/response.h"
#include "vaxo_server_plugins/github/helper/issue_search.h"
#include "vaxo_server_plugins/github/helper/model/common.h"
#include "vaxo_server_plugins/github/tasks/search_issues_task.h"

namespace vaxo_server_plugins::github::helper {

using vaxo_core::Json;

// First key part of an issue's cached comment list, and the entry's lifetime in seconds.
inline constexpr const char* GITHUB_ISSUE_COMMENT_CACHE_KEY = "github::issue_comment";
inline constexpr long long GITHUB_ISSUE_COMMENT_CACHE_TTL = 300;

// GET repos/{owner}/{repo}/issues/{issue_number}: GitHub's answer unchanged. Throws what
// send_request_to_github throws (vaxo_core::ValueError for an empty, "." or ".." owner or repo).
entities::GithubAPIResponse get_issue(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                                      const auth::AuthenticationScheme& auth_scheme);

// Filters of a repository's issue list, sent in this order when set ("" is sent as it is).
struct GetIssuesOptions {
  std::optional<std::string> milestone;
  std::optional<IssueState> state;
  std::optional<std::string> assignee;
  std::optional<std::string> creator;
  std::optional<std::string> mentioned;
  std::optional<std::string> labels;
  std::optional<std::string> sort;       // "created", "updated", "popularity", "long-running"
  std::optional<std::string> direction;  // "asc" or "desc"
  std::optional<std::string> since;      // issues updated at or after this time
  std::optional<std::int64_t> per_page;  // sanitised: none or 0 gives 30, else 1..100
  std::optional<std::int64_t> page;      // sanitised: none or below 1 gives 1
};

// GET repos/{owner}/{repo}/issues with the filters: the page's issues in GitHub's order (pull
// requests among them stay) and its page meta (create_github_pagination_meta; one more read of
// the last page when this one is not the last). Throws what send_request_to_github throws,
// vaxo_core::ValueError when GitHub answers no list, std::invalid_argument for an issue that
// Issue::from_dict cannot read.
std::pair<std::vector<entities::Issue>, Json> get_issues(std::string_view owner, std::string_view repo,
                                                         const auth::AuthenticationScheme& auth_scheme,
                                                         const GetIssuesOptions& options = {});

// POST repos/{owner}/{repo}/issues with the body {"title", "body", "assignees", "labels",
// "milestone"} (absent entries left out, "" and [] sent): the new issue. Throws what
// send_request_to_github throws, vaxo_core::ValueError when GitHub answers no issue, and
// std::invalid_argument for an issue that Issue::from_dict cannot read.
entities::Issue create_issue(std::string_view owner, std::string_view repo,
                             const auth::AuthenticationScheme& auth_scheme, const std::string& title,
                             const std::optional<std::string>& body = std::nullopt,
                             const std::optional<std::vector<std::string>>& assignees = std::nullopt,
                             const std::optional<std::vector<std::string>>& labels = std::nullopt,
                             const std::optional<std::int64_t>& milestone = std::nullopt);

// POST repos/{owner}/{repo}/issues/{issue_number}/comments with {"body": text} and Accept
// "application/vnd.github.full+json", where every backslash followed by "n" in `body` became a
// line feed: GitHub's JSON of the new comment, unchanged. Throws what send_request_to_github
// throws.
Json add_issue_comment(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                       const auth::AuthenticationScheme& auth_scheme, std::string_view body);

// Options of the comment listing. Date bounds are inclusive and compared with GitHub's
// "created_at" / "updated_at" texts character by character (give them as
// YYYY-MM-DDTHH:MM:SSZ); "" is no bound.
struct GetIssueCommentsOptions {
  bool force_new = false;  // skip the cached list, fetch again and rewrite the entry
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  std::optional<std::int64_t> per_page;  // sanitised: none or 0 gives 30, else 1..100
  std::optional<std::int64_t> page;      // sanitised: none or below 1 gives 1
  std::optional<model::IssueCommentOrderField> order_by;  // none: CREATED_AT
  std::optional<model::Direction> direction;              // none: DESC
};

// One page of the issue's comments (GitHub's objects unchanged, in sorted order) and the page
// meta {"page", "limit", "total", "total_page", "has_next", "has_prev"}, total counting the
// comments that pass the date bounds. The whole list comes from the entry
// build_key(GITHUB_ISSUE_COMMENT_CACHE_KEY, "owner/repo/number", sha512_hex(token)) unless
// `force_new` is set or the entry is missing, empty or no non-empty JSON list; otherwise it is
// fetched 100 a page until an empty page and then stored (the whole list as fetched) for
// GITHUB_ISSUE_COMMENT_CACHE_TTL seconds.
// Throws what send_request_to_github throws (nothing is cached then), client::GithubListingError
// when page GITHUB_MAX_PAGES is still full, vaxo_core::ValueError when a page is no list, the
// JSON reader's error for a cached text that is no JSON, and whatever the cache throws.
std::pair<Json, Json> get_issue_comments(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                                         const auth::AuthenticationScheme& auth_scheme,
                                         vaxo_core::CacheService& cache_service,
                                         const GetIssueCommentsOptions& options = {});

// Comments (elements of one JSON array) seen through pointers, so filtering and sorting copy none.
using CommentRefs = std::vector<const Json*>;

// The date test of one comment field: false when the field is missing, not a text or "";
// false when below a given non-empty `from_date` or above a given non-empty `to_date` (text
// comparison, both bounds inclusive); true otherwise.
bool _is_issue_comments_date_field_range_on(std::string_view field, const Json& comment,
                                            const std::optional<std::string>& from_date = std::nullopt,
                                            const std::optional<std::string>& to_date = std::nullopt);

// The comments of the array `comments` that pass the test on "created_at" and on "updated_at",
// in their order.
CommentRefs _get_filtered_issue_comments(const Json& comments,
                                         const std::optional<std::string>& created_at_from = std::nullopt,
                                         const std::optional<std::string>& created_at_to = std::nullopt,
                                         const std::optional<std::string>& updated_at_from = std::nullopt,
                                         const std::optional<std::string>& updated_at_to = std::nullopt);

// The comments sorted by the text of the `order_by` field ("" when missing or not a text),
// newest first for DESC; stable in both directions, so equal values keep GitHub's order.
CommentRefs _sort_comments(CommentRefs comments, model::IssueCommentOrderField order_by, model::Direction direction);

}  // namespace vaxo_server_plugins::github::helper
