#pragma once
// InsertInlineImage: an "insertInlineImage" request of an image that the Docs service fetches
// from a URI; an inline image occupies one index unit.
#include <string>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// {"insertInlineImage": {"uri": image_uri, "location": {...}, "objectSize": size}};
// length DEFAULT_ELEMENT_LENGTH.
class InsertInlineImage final : public BatchUpdateRequest {
 public:
  InsertInlineImage(std::string image_uri, vaxo_core::Json size);

  std::int64_t length() const override;
  vaxo_core::Json paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  std::string image_uri;
  vaxo_core::Json size;  // the Docs API's size map (height, width), sent unchanged
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
