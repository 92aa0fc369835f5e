#pragma once
// The answer of the Docs plug-in's list routes: the page's items as data and the plain map
// {"has_next", "forwards_cursor"} (google/response/pagination.h) as meta.
#include <utility>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google/response/pagination.h"

namespace vaxo_server_plugins::google_docs::routes {

// (answer[items_key], meta) of one Drive list answer: an absent entry gives an empty list;
// "has_next" is whether "nextPageToken" is present and not null (an empty token counts), and
// "forwards_cursor" that token or null. Every other entry of the answer is dropped.
inline std::pair<vaxo_core::Json, vaxo_core::Json> split_list_answer(vaxo_core::Json answer, const char* items_key) {
  vaxo_core::Json meta = google::response::page_meta(answer);
  vaxo_core::Json items = vaxo_core::Json::array();
  if (answer.is_object()) {
    if (auto it = answer.find(items_key); it != answer.end()) items = std::move(*it);
  }
  return {std::move(items), std::move(meta)};
}

}  // namespace vaxo_server_plugins::google_docs::routes
