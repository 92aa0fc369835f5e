#pragma once
// The answer of the Drive list routes: one page's items as data, and the meta
// {"has_next", "forwards_cursor"}, which the caller sends back as `page_token` for the next page.
#include <string_view>
#include <utility>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google/response/pagination.h"

namespace vaxo_server_plugins::google_drive::routes {

// (the answer's `items_key` list, [] when absent or null; the page meta of its "nextPageToken").
// Every other key of Drive's answer is dropped.
inline std::pair<vaxo_core::Json, vaxo_core::Json> page_answer(vaxo_core::Json answer, std::string_view items_key) {
  vaxo_core::Json meta = google::response::page_meta(answer);
  vaxo_core::Json items = vaxo_core::Json::array();
  if (answer.is_object()) {
    if (auto it = answer.find(items_key); it != answer.end() && !it->is_null()) items = std::move(*it);
  }
  return {std::move(items), std::move(meta)};
}

}  // namespace vaxo_server_plugins::google_drive::routes
