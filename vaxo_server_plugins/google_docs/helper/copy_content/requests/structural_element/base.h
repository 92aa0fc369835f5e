#pragma once
// StructuralElement: a paragraph-level unit of copied content (Paragraph, BulletGroupParagraph,
// Table) that gives the requests recreating it at an index of a segment, the index units it
// occupies once they are applied, and the bodies of the footnotes that it creates.
//
// A copied range, a table cell and a footnote body are each a StructuralElementList. Recognise
// a kind with dynamic_cast.
#include <cstdint>
#include <memory>
#include <vector>

#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/base.h"

namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element {

// One index unit: a table row's or cell's start, a cell's own newline, a table's end.
inline constexpr std::int64_t DEFAULT_STRUCTURAL_ELEMENT_LENGTH = 1;

class StructuralElement;
using StructuralElementList = std::vector<std::unique_ptr<StructuralElement>>;
// A footnote's body, shared between its CreateFootnote request and the paste writer, which
// pastes it (and may change it in place) after the main batch.
using FootnoteBody = std::shared_ptr<StructuralElementList>;

class StructuralElement {
 public:
  virtual ~StructuralElement() = default;

  // Index units by which the segment has grown once all the element's requests are applied:
  // the paste writer moves its running index on by this.
  virtual std::int64_t length() const = 0;
  // The requests, in order of application, that recreate the element with its first unit at
  // `index`; every one carries `segment_id`.
  virtual RequestList paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const = 0;
  // One body per "createFootnote" request of paste()'s result, in the order of those requests
  // (the same objects, not copies).
  virtual std::vector<FootnoteBody> get_footnotes_post_requests() const = 0;

 protected:
  StructuralElement() = default;
  StructuralElement(const StructuralElement&) = default;
  StructuralElement(StructuralElement&&) = default;
  StructuralElement& operator=(const StructuralElement&) = default;
  StructuralElement& operator=(StructuralElement&&) = default;
};

}  // namespace vaxo_server_plugins::google_docs::helper::copy_content::requests::structural_element
