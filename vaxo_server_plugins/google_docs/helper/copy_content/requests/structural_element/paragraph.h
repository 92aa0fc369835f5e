#pragma once
// Paragraph: one copied paragraph, its inline pieces in document order and its paragraph style.
//
// paste(index) gives the insertions of its elements forward from `index`, then its paragraph
// style over the whole paragraph, then the text style of every element at that element's first
// index: 2n + 1 maps for n elements. A style request whose style map is empty is left out (the
// Docs API refuses an empty field mask, which fails the whole batch).
//
// Example: text T1 (6 units, style A), an inline image (style B), text T2 (6 units ending in
// "\n", style C), paragraph style P, pasted at 10: insert T1 at 10, the image at 16, T2 at 17;
// P over [10, 23); A over [10, 16), B over [16, 17), C over [17, 23). length() is 13.
#include <optional>
#include <vector>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/paragraph_element/paragraph_element.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/base.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/update_paragraph_style.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element {

class Paragraph final : public StructuralElement {
 public:
  // `style`: Docs paragraph-style fields (its copy, less "headingId", becomes the paragraph-style
  // request over the paragraph's length at this moment; nothing recomputes that length later).
  Paragraph(std::vector<paragraph_element::ParagraphElement> elements, vaxo_core::Json style);

  // Drops the paragraph-style request (for a seam paragraph that merges into a paragraph of the
  // destination, which keeps its own style). length() is not affected.
  void prevent_update_paragraph_style();

  // The sum of the elements' lengths. A paragraph has no separate end mark: when the copy
  // covers its end, its last text ends with "\n".
  std::int64_t length() const override;
  RequestList paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
  // The contents of its CreateFootnote elements, in element order.
  std::vector<FootnoteBody> get_footnotes_post_requests() const override;

  std::vector<paragraph_element::ParagraphElement> elements;
  std::optional<UpdateParagraphStyle> style;  // absent after prevent_update_paragraph_style()
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element
