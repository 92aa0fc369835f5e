/*
 * Builds the insertion map for one image from a stored URI and size, adding only the location at
 * paste time.
 */
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_inline_image.h"

#include <utility>

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

InsertInlineImage::InsertInlineImage(std::string image_uri, vaxo_core::Json size)
    : image_uri(std::move(image_uri)), size(std::move(size)) {}

std::int64_t InsertInlineImage::length() const { return DEFAULT_ELEMENT_LENGTH; }

vaxo_core::Json InsertInlineImage::paste(std::int64_t index, const SegmentId& segment_id) const {
  vaxo_core::Json body = vaxo_core::object_with_capacity(3);
  body["uri"] = image_uri;
  body["location"] = location_map(index, segment_id);
  // Copied rather than moved, as paste() is const: the same object can be pasted again at another
  // index with its URI and size intact.
  body["objectSize"] = size;
  vaxo_core::Json request = vaxo_core::object_with_capacity(1);
  request["insertInlineImage"] = std::move(body);
  return request;
}

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
