#pragma once
// GitHub's own issue and pull-request search (GET /search/issues) for one caller: the caller's
// query in GitHub's search syntax, narrowed to issues or to pull requests.
//
//   auto answer = github_search("repo:octo/api label:bug", SearchType::IS_ISSUE, auth, {.per_page = 50});
//   // q = "(repo:octo/api label:bug) AND is:issue"; answer.data holds "total_count" and "items"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/entities/response.h"

namespace vaxo_server_plugins::github::helper {

// Search type of github search: the qualifier added to the caller's query.
enum class SearchType { IS_ISSUE, IS_PR };

// "is:issue" or "is:pr".
std::string_view search_type_value(SearchType search_type);

struct GithubSearchOptions {
  std::optional<std::string> sort;   // passed to GitHub unchecked; left out when none
  std::optional<std::string> order;  // passed to GitHub unchecked; left out when none
  std::optional<std::int64_t> page;      // sanitised: none, 0 or below 1 give 1
  std::optional<std::int64_t> per_page;  // sanitised: none or 0 give 30, else held within 1..100
};

// One search. The query string carries, in this order, "q" ("(" + query + ") AND " + the type's
// qualifier, the query unchanged), "sort", "order", "page", "per_page" and "advanced_search"
// ("true"). Answers GitHub's answer unchanged. Throws what send_request_to_github throws
// (vaxo_http::HttpStatusError for an error status, vaxo_core::ValueError for a failed exchange).
entities::GithubAPIResponse github_search(std::string_view query, SearchType search_type,
                                          const auth::AuthenticationScheme& auth_scheme,
                                          const GithubSearchOptions& options = {});

}  // namespace vaxo_server_plugins::github::helper
