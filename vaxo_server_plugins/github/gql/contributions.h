#pragma once
// One GitHub user's contributions over a period through GitHub's GraphQL API: the four kinds
// that can be asked for, the two operations (first pages of every missing kind in one request,
// then one further page of one kind), their per-kind selection texts, and the fetcher that
// keeps each kind's answer in the host cache for a day.
//
//   Json by_kind = get_user_contributions(auth, cache, "octocat", "2025-01-01", "2025-01-31",
//                                         {FragmentTypes::ISSUE, FragmentTypes::COMMIT});
//   // by_kind["issue"]: [{"repository": "acme/api", "total_count": 3, "additional_data": [...]}]
//
// The selection texts are plain field selections of contributionsCollection put in place of
// the operation's placeholder, not named GraphQL fragments.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/json.h"
#include "vaxo_model/codec.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/constant.h"

namespace vaxo_server_plugins::github::gql {

using vaxo_core::Json;

// A kind of contribution; its text value names the kind in cache keys and log lines.
enum class FragmentTypes { COMMIT, ISSUE, PULL_REQUEST, PULL_REQUEST_REVIEW };
VAXO_ENUM(FragmentTypes, "Fragment types for GitHub GraphQL API.", {FragmentTypes::COMMIT, "commit"},
          {FragmentTypes::ISSUE, "issue"}, {FragmentTypes::PULL_REQUEST, "pull_request"},
          {FragmentTypes::PULL_REQUEST_REVIEW, "pull_request_review"});

// Contributions per repository and page: the `$first` variable of both operations.
inline constexpr long long DEFAULT_CONTRIBUTIONS_PER_PAGE = MAXIMUM_ITEM_PER_PAGE;
// Seconds each cached kind of a user's contributions lives (one day).
inline constexpr long long CONTRIBUTIONS_CACHE_TTL = 86400;

// Operation "userContributions": the first page of every kind put in place of "{{fragments}}".
extern const std::string_view query;
// Operation "userContributionsPagination": one further page (after `$fragmentCursor`) of the
// one kind put in place of "{{fragment}}".
extern const std::string_view pagination_query;

// One entry per kind, in the order COMMIT, ISSUE, PULL_REQUEST, PULL_REQUEST_REVIEW.
struct FragmentText {
  FragmentTypes kind;
  std::string_view text;
};
using FragmentMap = std::array<FragmentText, 4>;

// Kind -> its first-page selection (contributions(first: $first) with totalCount).
extern const FragmentMap fragments_map;
// Kind -> its further-page selection (contributions(first: $first, after: $fragmentCursor),
// no totalCount).
extern const FragmentMap pagination_fragments_map;

// The kind's text in `map`.
std::string_view fragment_text(const FragmentMap& map, FragmentTypes kind);
// The field of contributionsCollection that holds the kind's per-repository list
// ("commitContributionsByRepository", ...).
std::string_view response_field(FragmentTypes kind);

// The "userContributions" document for these kinds: their first-page selections in the given
// order, joined by "\n".
std::string build_contributions_query(const std::vector<FragmentTypes>& kinds);
// The "userContributionsPagination" document for one kind.
std::string build_contributions_pagination_query(FragmentTypes kind);

// The login's contributions of each requested kind between `since` and `until` (each a date
// "YYYY-MM-DD" or an ISO 8601 date-time, normalised to UTC "YYYY-MM-DDTHH:MM:SSZ"), restricted
// to the organisation with that GraphQL node id when one is given.
//
// Answers an ordered object with one member per distinct requested kind (its text value), in
// first-request order, each a list of repository entries {"repository": "owner/name",
// "total_count": first page's totalCount, "additional_data": one record per contribution of
// every page; always empty for commits}. Issue records hold "number", "title", "state",
// "state_reason", "created_at"; pull-request records "number", "title", "state", "created_at";
// review records "number", "state", "comments".
//
// Each kind is read from, or after fetching stored into, the host cache for
// CONTRIBUTIONS_CACHE_TTL seconds under build_key("github", "contributions", login, since,
// until, organization id or "None", kind, sha512_hex(token)): entries are never shared between
// tokens. Missing kinds are fetched with one first request, then one request per further page of
// each repository that announced more; an answer without an item for the paged repository ends
// that repository. A kind is stored once all its pages are read, before the next kind is paged.
//
// Throws std::invalid_argument for a bound that is neither form (before any cache access);
// GraphQLError when GitHub answers errors; vaxo_core::VaxoException (502) when the answer has no
// user or lacks a selected field, or when a repository's paging repeats a cursor, announces a
// page without cursor or passes GITHUB_MAX_PAGES pages (that kind and the later ones are not
// cached); a cached text that is no JSON fails with the parse error; transport errors as
// helper::query_github_gql throws them.
Json get_user_contributions(const auth::AuthenticationScheme& auth_scheme, vaxo_core::CacheService& cache_service,
                            const std::string& login, std::string_view since, std::string_view until,
                            const std::vector<FragmentTypes>& requested_fragments,
                            const std::optional<std::string>& organization_id = std::nullopt);

}  // namespace vaxo_server_plugins::github::gql
