// The comment listing of helper/issues.h: the whole list from the cache or from GitHub, then
// date bounds, sort and page in memory over pointers into the one parsed list.
#include <algorithm>
#include <string>

#include <spdlog/spdlog.h>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/issues.h"

namespace vaxo_server_plugins::github::helper {

namespace {

std::string_view text_of(const Json& comment, std::string_view field) {
  if (!comment.is_object()) return {};
  const auto it = comment.find(field);
  if (it == comment.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Every comment of the issue, page after page of MAXIMUM_ITEM_PER_PAGE until an empty page.
Json _request_all_issue_comments(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                                 const auth::AuthenticationScheme& auth_scheme) {
  const std::string number = std::to_string(issue_number);
  const std::string path = github_path({"repos", owner, repo, "issues", number, "comments"});
  const long long max_pages = github_settings()->max_pages;

  Json params = Json::object();
  params["owner"] = owner;
  params["repo"] = repo;
  params["page"] = 1;
  params["per_page"] = MAXIMUM_ITEM_PER_PAGE;

  Json comments = Json::array();
  const WalkByteBudget budget("the comments of " + path);
  for (long long page = 1;; ++page) {
    if (page > 1) budget.check();
    params["page"] = page;
    auto answer = send_request_to_github(auth_scheme, path, params, Json::object());
    if (answer.data.is_null() || answer.data.empty()) return comments;
    if (!answer.data.is_array()) throw vaxo_core::ValueError("GitHub answered no comment list for " + path);
    if (page >= max_pages) {
      throw client::GithubListingError("The comments of " + path + " did not end within " +
                                       std::to_string(max_pages) + " pages");
    }
    auto& items = answer.data.get_ref<Json::array_t&>();
    auto& all = comments.get_ref<Json::array_t&>();
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
}

// The cached list, or none when the entry is missing, empty or holds no list.
std::optional<Json> _get_cached_comments(vaxo_core::CacheService& cache_service, const std::string& key) {
  const auto value = cache_service.get(key);
  if (!value || value->empty()) return std::nullopt;
  Json comments = vaxo_json::parse(*value);
  if (!comments.is_array()) return std::nullopt;
  spdlog::debug("Retrieved {} items from cache", comments.size());
  return comments;
}

Json _fetch_and_cache_comments(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                               const auth::AuthenticationScheme& auth_scheme, vaxo_core::CacheService& cache_service,
                               const std::string& key) {
  Json comments = _request_all_issue_comments(owner, repo, issue_number, auth_scheme);
  cache_service.set(key, common::serialize_cache_data(comments), GITHUB_ISSUE_COMMENT_CACHE_TTL);
  return comments;
}

Json _get_all_issue_comments(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                             const auth::AuthenticationScheme& auth_scheme, vaxo_core::CacheService& cache_service,
                             bool refresh_cache) {
  std::string issue_ref;
  issue_ref.append(owner).append("/").append(repo).append("/").append(std::to_string(issue_number));
  const std::string key = vaxo_core::CacheService::build_key(GITHUB_ISSUE_COMMENT_CACHE_KEY, issue_ref,
                                                             vaxo_core::sha512_hex(auth_scheme.get_token()));
  if (!refresh_cache) {
    if (auto cached = _get_cached_comments(cache_service, key); cached && !cached->empty()) return std::move(*cached);
  }
  return _fetch_and_cache_comments(owner, repo, issue_number, auth_scheme, cache_service, key);
}

}  // namespace

bool _is_issue_comments_date_field_range_on(std::string_view field, const Json& comment,
                                            const std::optional<std::string>& from_date,
                                            const std::optional<std::string>& to_date) {
  const std::string_view value = text_of(comment, field);
  if (value.empty()) return false;
  if (from_date && !from_date->empty() && value < std::string_view(*from_date)) return false;
  if (to_date && !to_date->empty() && value > std::string_view(*to_date)) return false;
  return true;
}

CommentRefs _get_filtered_issue_comments(const Json& comments, const std::optional<std::string>& created_at_from,
                                         const std::optional<std::string>& created_at_to,
                                         const std::optional<std::string>& updated_at_from,
                                         const std::optional<std::string>& updated_at_to) {
  CommentRefs kept;
  kept.reserve(comments.size());
  for (const auto& comment : comments) {
    if (_is_issue_comments_date_field_range_on("created_at", comment, created_at_from, created_at_to) &&
        _is_issue_comments_date_field_range_on("updated_at", comment, updated_at_from, updated_at_to)) {
      kept.push_back(&comment);
    }
  }
  return kept;
}

CommentRefs _sort_comments(CommentRefs comments, model::IssueCommentOrderField order_by, model::Direction direction) {
  const std::string_view field =
      order_by == model::IssueCommentOrderField::UPDATED_AT ? std::string_view("updated_at") : "created_at";
  // Each value is looked up once; the pairs are sorted, then the pointers taken back in order.
  std::vector<std::pair<std::string_view, const Json*>> keyed;
  keyed.reserve(comments.size());
  for (const Json* comment : comments) keyed.emplace_back(text_of(*comment, field), comment);
  if (direction == model::Direction::DESC) {
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  } else {
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  for (std::size_t i = 0; i < keyed.size(); ++i) comments[i] = keyed[i].second;
  return comments;
}

std::pair<Json, Json> get_issue_comments(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                                         const auth::AuthenticationScheme& auth_scheme,
                                         vaxo_core::CacheService& cache_service,
                                         const GetIssueCommentsOptions& options) {
  const std::int64_t per_page = get_sanitized_per_page(options.per_page);
  const std::int64_t page = get_sanitized_page(options.page);
  const auto order_by = options.order_by.value_or(model::IssueCommentOrderField::CREATED_AT);
  const auto direction = options.direction.value_or(model::Direction::DESC);

  const Json all = _get_all_issue_comments(owner, repo, issue_number, auth_scheme, cache_service, options.force_new);
  const CommentRefs sorted =
      _sort_comments(_get_filtered_issue_comments(all, options.created_at_from, options.created_at_to,
                                                  options.updated_at_from, options.updated_at_to),
                     order_by, direction);

  const auto total = static_cast<std::int64_t>(sorted.size());
  // A page far past the end starts at the end (no overflow of (page - 1) x per_page).
  const std::int64_t first = page - 1 > total / per_page ? total : (page - 1) * per_page;
  Json items = Json::array();
  if (first < total) {
    const std::int64_t end = std::min(total, first + per_page);
    for (std::int64_t i = first; i < end; ++i) items.push_back(*sorted[static_cast<std::size_t>(i)]);
  }

  Json meta = Json::object();
  meta["page"] = page;
  meta["limit"] = per_page;
  meta["total"] = total;
  meta["total_page"] = (total + per_page - 1) / per_page;
  meta["has_next"] = first + per_page < total;
  meta["has_prev"] = page > 1;
  return {std::move(items), std::move(meta)};
}

}  // namespace vaxo_server_plugins::github::helper
