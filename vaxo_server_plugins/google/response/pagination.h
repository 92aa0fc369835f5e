#pragma once
// Meta of one page of a Google list answer: whether Google has a further page and the page
// token that fetches it. (Not the page-counting PaginationMeta of handler/response.)
//
// List routes answer the meta as the plain map that page_meta() builds; the record documents it
// in the routes' schema. `forwards_cursor` is required but nullable: the last page carries null.
#include <optional>
#include <string>

#include "vaxo_core/json.h"
#include "vaxo_model/model.h"

namespace vaxo_server_plugins::google::response {

struct PaginationMeta : vaxo_model::Record {
  bool has_next = false;
  std::optional<std::string> forwards_cursor;

  VAXO_RECORD_DECL(PaginationMeta, vaxo_model::Record, "Pagination metadata.",
              VAXO_FIELD(has_next, "Whether there are more data to fetch").required(),
              VAXO_FIELD(forwards_cursor, "Cursor for forward pagination").required());
};

// {"has_next", "forwards_cursor"} of a decoded Google list answer: "has_next" is whether
// "nextPageToken" is present and not null (an empty token counts as a further page);
// "forwards_cursor" is that token unchanged, or null.
inline vaxo_core::Json page_meta(const vaxo_core::Json& answer) {
  vaxo_core::Json token = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("nextPageToken"); it != answer.end()) token = *it;
  }
  const bool has_next = !token.is_null();
  return vaxo_core::Json{{"has_next", has_next}, {"forwards_cursor", std::move(token)}};
}

}  // namespace vaxo_server_plugins::google::response
