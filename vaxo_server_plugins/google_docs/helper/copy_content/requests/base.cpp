/*
 * Builds the small JSON pieces that place a request in a segment and name the style fields it
 * sets. Both position builders share one helper, so the body and footnotes are written the same
 * way.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

namespace {

vaxo_core::Json segment_value(const SegmentId& segment_id) {
  return segment_id ? vaxo_core::Json(*segment_id) : vaxo_core::Json(nullptr);
}

}  // namespace

vaxo_core::Json location_map(std::int64_t index, const SegmentId& segment_id) {
  vaxo_core::Json location = vaxo_core::object_with_capacity(2);
  location["index"] = index;
  location["segmentId"] = segment_value(segment_id);
  return location;
}

vaxo_core::Json range_map(std::int64_t start, std::int64_t end, const SegmentId& segment_id) {
  vaxo_core::Json range = vaxo_core::object_with_capacity(3);
  range["startIndex"] = start;
  range["endIndex"] = end;
  range["segmentId"] = segment_value(segment_id);
  return range;
}

std::string field_mask(const vaxo_core::Json& style) {
  std::string mask;
  if (!style.is_object()) return mask;
  // Only keys count, not values: {"bold": true, "italic": false} gives "bold,italic", so a false
  // or null member is still named. A nested object adds just its own key.
  for (auto it = style.begin(); it != style.end(); ++it) {
    if (!mask.empty()) mask += ',';
    mask += it.key();
  }
  return mask;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
