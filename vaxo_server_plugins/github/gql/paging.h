#pragma once
// What the issue and pull-request queries share: assembling a document from fragment texts,
// putting the paging text in place, reading the answer along a fixed path, and the guard of the
// "fetch every page" walks.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/gql/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/http/cursor_meta.h"

namespace vaxo_server_plugins::github::gql {

using vaxo_core::Json;

// The fragment texts, each followed by "\n\n", then the operation text.
std::string build_document(std::initializer_list<std::string_view> fragments, std::string_view operation);

// The document with every "{page_query}" replaced by `page_text`.
std::string with_page_query(std::string_view document, std::string_view page_text);

// The value at `path` below `data`; throws vaxo_core::VaxoException (502) naming the path when a
// step is missing or null, or `data` is no object where a key is looked up.
const Json& answer_at(const Json& data, std::initializer_list<std::string_view> path);

// The number of nodes of the connection's "nodes" (a list), else 0.
inline std::size_t node_count(const Json& connection) {
  auto nodes = connection.find("nodes");
  return nodes != connection.end() && nodes->is_array() ? nodes->size() : 0;
}

// Guard of a walk over every page of a connection: after each page, next_cursor() gives the
// cursor of the following page, or none when the page was the last. Throws
// vaxo_core::VaxoException (502) when a next page comes with a null, empty or repeated
// endCursor, or when it would pass the GITHUB_MAX_PAGES setting; helper::WalkTooLargeError (502)
// when the answers read since the walk was made passed GITHUB_MAX_WALK_BYTES. A walk never
// loops forever.
class PageWalk {
 public:
  explicit PageWalk(std::string what);

  // `page_info`: the connection's {"hasNextPage", "endCursor"}.
  std::optional<std::string> next_cursor(const Json& page_info);

 private:
  std::string what_;
  std::int64_t max_pages_;
  std::int64_t pages_ = 0;
  std::set<std::string> seen_;
  helper::WalkByteBudget budget_;
};

// The paging meta of one page of a connection ({"totalCount", "pageInfo"}) read `page_size`
// nodes at a time.
http::GithubApiCursorMeta cursor_meta_of(const Json& connection, std::int64_t page_size);

// Each node of the connection's "nodes" as a record; a null node stays an empty entry in its place.
template <class Record>
std::vector<std::optional<Record>> records_of(const Json& connection) {
  const Json& nodes = answer_at(connection, {"nodes"});
  std::vector<std::optional<Record>> items;
  items.reserve(nodes.size());
  for (const auto& node : nodes) items.push_back(Record::from_dict(node));
  return items;
}

// Every node of the repository's connection `connection` ("issues", "pullRequests") over all
// pages of `document`, `page_size` nodes a page, guarded by a PageWalk named `what`.
template <class Record>
std::vector<std::optional<Record>> walk_repository_connection(const auth::AuthenticationScheme& auth_scheme,
                                                              std::string_view document, std::string_view connection,
                                                              const Json& variables, std::int64_t page_size,
                                                              std::string what) {
  std::vector<std::optional<Record>> result;
  PageWalk walk(std::move(what));
  std::optional<std::string> cursor;
  while (true) {
    const Json data = helper::query_github_gql(
        auth_scheme, with_page_query(document, construct_page_query(false, page_size, cursor)), variables);
    const Json& page = answer_at(data, {"repository", connection});
    for (const auto& node : answer_at(page, {"nodes"})) result.push_back(Record::from_dict(node));
    cursor = walk.next_cursor(answer_at(page, {"pageInfo"}));
    if (!cursor) return result;
  }
}

}  // namespace vaxo_server_plugins::github::gql
