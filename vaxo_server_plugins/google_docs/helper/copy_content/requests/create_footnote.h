#pragma once
// CreateFootnote: a "createFootnote" request. The footnote's body travels beside the request:
// the paste writer pastes it into the new footnote's segment once the batch's reply has given
// the footnote's id.
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests {

// {"createFootnote": {"location": {...}}}; length DEFAULT_ELEMENT_LENGTH whatever the body.
class CreateFootnote final : public BatchUpdateRequest {
 public:
  // `contents` is held, never read: the structural elements of the footnote's body.
  explicit CreateFootnote(structural_element::FootnoteBody contents);

  std::int64_t length() const override;
  vaxo_core::Json paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  structural_element::FootnoteBody contents;  // never null once built
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests
