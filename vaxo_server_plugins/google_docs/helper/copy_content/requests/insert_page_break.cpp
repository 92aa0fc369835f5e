/*
 * Builds a page break request from nothing but the location passed to paste(). The class holds no
 * state, so its length is constant and two pastes at the same location give equal maps.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_page_break.h"

#include <utility>

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

std::int64_t InsertPageBreak::length() const { return DEFAULT_ELEMENT_LENGTH; }

vaxo_core::Json InsertPageBreak::paste(std::int64_t index, const SegmentId& segment_id) const {
  vaxo_core::Json body = vaxo_core::object_with_capacity(1);
  body["location"] = location_map(index, segment_id);
  vaxo_core::Json request = vaxo_core::object_with_capacity(1);
  request["insertPageBreak"] = std::move(body);
  return request;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
