#pragma once
// Paging meta of a cursor-paged GraphQL list (the issue and pull-request lists), and the page
// arithmetic of lists paged in memory.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::github::http {

struct GithubApiCursorMeta : vaxo_model::Record {
  std::int64_t total = 0;
  std::int64_t total_page = 0;
  bool has_next = false;
  bool has_prev = false;
  std::optional<std::string> backwards_cursor;
  std::optional<std::string> forwards_cursor;

  VAXO_RECORD_DECL(GithubApiCursorMeta, vaxo_model::Record, "Github API Cursor Meta.",
              VAXO_FIELD(total, "The total number of items in the list."),
              VAXO_FIELD(total_page, "The total number of pages of results."),
              VAXO_FIELD(has_next, "Whether there is a next page of results. Used when paginating forwards."),
              VAXO_FIELD(has_prev, "Whether there is a previous page of results. Used when paginating backwards."),
              VAXO_FIELD(backwards_cursor, "When paginating backwards, the cursor to start your search from.")
                  .required(),
              VAXO_FIELD(forwards_cursor, "When paginating forwards, the cursor to start your search from.")
                  .required());
};

// Pages of `per_page` items needed for `total` items: 0 for none (`per_page` is at least 1).
inline std::int64_t total_pages(std::int64_t total, std::int64_t per_page) {
  return (total + per_page - 1) / per_page;
}

// Index of the first item of page `page` (counted from 1) of `per_page` items in a list of
// `total`: `total` for a page that starts past the end, 0 for a page below 1 or a page size
// below 1. Never overflows, whatever the caller's page number.
inline std::int64_t page_start(std::int64_t page, std::int64_t per_page, std::int64_t total) {
  if (page <= 1 || per_page <= 0 || total <= 0) return 0;
  if (page - 1 > total / per_page) return total;
  return std::min(total, (page - 1) * per_page);
}

}  // namespace vaxo_server_plugins::github::http
