#pragma once
// UpdateTextStyle: an "updateTextStyle" request setting a character style on a span.
#include <cstdint>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// {"updateTextStyle": {"textStyle": style, "range": {index, index + style_length, segment},
//  "fields": the keys of style in their order, joined by ","}}.
// The containers leave the request out when `style` is empty: the Docs API refuses an empty
// field mask, which would fail the whole batch.
class UpdateTextStyle final : public BatchUpdateRequest {
 public:
  explicit UpdateTextStyle(vaxo_core::Json style, std::int64_t style_length = 1);

  // `style_length`: the extent of the styled span.
  std::int64_t length() const override;
  // Built from `style` as it is at the call: a key removed before is in neither the style
  // object nor the mask.
  vaxo_core::Json paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  vaxo_core::Json style;  // a Docs API text style; its key order is the field mask's
  std::int64_t style_length;
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
