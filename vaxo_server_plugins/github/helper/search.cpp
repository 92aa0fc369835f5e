#include "vaxo_server_plugins/github/helper/search.h"

#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::helper {

std::string_view search_type_value(SearchType search_type) {
  return search_type == SearchType::IS_PR ? "is:pr" : "is:issue";
}

entities::GithubAPIResponse github_search(std::string_view query, SearchType search_type,
                                          const auth::AuthenticationScheme& auth_scheme,
                                          const GithubSearchOptions& options) {
  const auto page = get_sanitized_page(options.page);
  const auto per_page = get_sanitized_per_page(options.per_page);
  std::string q;
  q.reserve(query.size() + 16);
  q.append("(").append(query).append(") AND ").append(search_type_value(search_type));
  Json params = vaxo_core::object_with_capacity(6);
  params["q"] = std::move(q);
  if (options.sort) params["sort"] = *options.sort;
  if (options.order) params["order"] = *options.order;
  params["page"] = page;
  params["per_page"] = per_page;
  params["advanced_search"] = "true";
  return send_request_to_github(auth_scheme, "/search/issues", params, Json::object());
}

}  // namespace vaxo_server_plugins::github::helper
