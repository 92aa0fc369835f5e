#pragma once
// Paging meta of a cursor-paged GraphQL list (the issue and pull-request lists).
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

  VAXO_RECORD(GithubApiCursorMeta, vaxo_model::Record, "Github API Cursor Meta.",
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

}  // namespace vaxo_server_plugins::github::http
