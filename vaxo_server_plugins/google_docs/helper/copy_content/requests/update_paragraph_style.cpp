#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/update_paragraph_style.h"

#include <utility>

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

UpdateParagraphStyle::UpdateParagraphStyle(vaxo_core::Json style, std::int64_t style_length)
    : style(std::move(style)), style_length(style_length) {}

std::int64_t UpdateParagraphStyle::length() const { return style_length; }

vaxo_core::Json UpdateParagraphStyle::paste(std::int64_t index, const SegmentId& segment_id) const {
  vaxo_core::Json body = vaxo_core::object_with_capacity(3);
  body["paragraphStyle"] = style;
  body["range"] = range_map(index, index + length(), segment_id);
  body["fields"] = field_mask(style);
  vaxo_core::Json request = vaxo_core::object_with_capacity(1);
  request["updateParagraphStyle"] = std::move(body);
  return request;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
