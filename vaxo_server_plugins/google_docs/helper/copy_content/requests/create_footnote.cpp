/*
 * Wraps a target location in a "createFootnote" map. The body stays out of that map and is reached
 * through the public `contents` pointer.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/create_footnote.h"

#include <utility>

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// Inside the initializer `contents` means the parameter, so the null test sees the argument before
// it is moved from; null becomes an empty list.
CreateFootnote::CreateFootnote(structural_element::FootnoteBody contents)
    : contents(contents ? std::move(contents) : std::make_shared<structural_element::StructuralElementList>()) {}

std::int64_t CreateFootnote::length() const { return DEFAULT_ELEMENT_LENGTH; }

vaxo_core::Json CreateFootnote::paste(std::int64_t index, const SegmentId& segment_id) const {
  vaxo_core::Json body = vaxo_core::object_with_capacity(1);
  body["location"] = location_map(index, segment_id);
  vaxo_core::Json request = vaxo_core::object_with_capacity(1);
  request["createFootnote"] = std::move(body);
  return request;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
