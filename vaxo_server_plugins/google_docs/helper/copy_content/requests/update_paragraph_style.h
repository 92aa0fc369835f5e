#pragma once
// UpdateParagraphStyle: an "updateParagraphStyle" request setting a paragraph style on every
// paragraph that a span overlaps.
#include <cstdint>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// {"updateParagraphStyle": {"paragraphStyle": style, "range": {index, index + style_length,
//  segment}, "fields": the keys of style in their order, joined by ","}}.
// The containers leave the request out when `style` is empty (the Docs API refuses an empty
// field mask).
class UpdateParagraphStyle final : public BatchUpdateRequest {
 public:
  explicit UpdateParagraphStyle(vaxo_core::Json style, std::int64_t style_length = 1);

  std::int64_t length() const override;
  // Built from `style` as it is at the call (the copy reader removes "pageBreakBefore" from
  // the styles of footnote and table-cell paragraphs after building them).
  vaxo_core::Json paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  vaxo_core::Json style;  // a Docs API paragraph style; its key order is the field mask's
  std::int64_t style_length;
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
