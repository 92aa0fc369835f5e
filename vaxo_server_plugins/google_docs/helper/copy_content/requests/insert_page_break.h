#pragma once
// InsertPageBreak: an "insertPageBreak" request; a page break occupies one index unit.
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// {"insertPageBreak": {"location": {"index", "segmentId"}}}; length DEFAULT_ELEMENT_LENGTH.
class InsertPageBreak final : public BatchUpdateRequest {
 public:
  InsertPageBreak() = default;

  std::int64_t length() const override;
  vaxo_core::Json paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
